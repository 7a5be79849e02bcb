// Qt Quick Test main for the window documents. The set-up registers the program's types and
// context properties as the program entry does, gives the process a network namespace of its
// own (casts use fixed ports, the search button sends mDNS), a temporary base folder with the
// language catalogues, an Xvfb and a PulseAudio server for the core's capture, and publishes
// "windowTest", a helper that opens and closes the real main window from "qrc:/main.qml",
// writes the base folder's files, runs stand-in receivers and an mDNS announcer, can hold the
// GUI thread at the user's next confirming input, and keeps the console lines. Everything here
// runs on the GUI thread except the receivers' and the announcer's own threads and the message
// handler, which any thread may call.
#include <QDir>
#include <QKeyEvent>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVariantList>
#include <QtQuickTest>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeviceCtl.h"
#include "DeviceListModel.h"
#include "IpAddress.h"
#include "TranslateController.h"
#include "Corvelin.h"
#include "app_test_env.h"
#include "ctrlmsg.h"
#include "mdns_announcer.h"
#include "netns.h"
#include "receiver.h"
#include "timing.h"

namespace {

// Messages may come from any thread: the two lists live under g_logMutex.
QMutex g_logMutex;
QStringList g_console;
QStringList g_documentWarnings;
QtMessageHandler g_previousHandler = nullptr;

// Keeps the QML console's lines and the warnings about the window documents for the tests,
// and prints everything as before.
void KeepConsoleLine(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    {
        QMutexLocker lock(&g_logMutex);
        if (type == QtDebugMsg && context.category && strcmp(context.category, "qml") == 0)
            g_console.append(msg);
        if (type == QtWarningMsg && msg.contains(QLatin1String("qrc:/")))
            g_documentWarnings.append(msg);
    }
    if (g_previousHandler) g_previousHandler(type, context, msg);
}

}  // namespace

class WindowTestHelper : public QObject {
    Q_OBJECT
public:
    WindowTestHelper(QQmlEngine* engine, const QString& baseDir)
        : engine_(engine), baseDir_(baseDir), model_(new DeviceListModel()) {
        engine_->rootContext()->setContextProperty("deviceListModel", model_);
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~WindowTestHelper() override {
        closeMainWindow();
        announcer_.reset();
        stopReceivers();
        delete model_;
    }

    // The main window as the program loads it; null (with the errors printed) on failure.
    Q_INVOKABLE QObject* openMainWindow() {
        closeMainWindow();
        // the test logger is in place once tests run: keep the console lines, pass them on
        if (!g_previousHandler) g_previousHandler = qInstallMessageHandler(KeepConsoleLine);
        QQmlComponent component(engine_, QUrl(QStringLiteral("qrc:/main.qml")));
        QObject* window = component.create();
        if (!window) {
            qWarning() << component.errors();
            return nullptr;
        }
        QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
        window_ = window;
        return window;
    }

    // Ends the window in the program's order: the list model (which saves the hand-entered
    // receivers) goes while the core still runs, then the window with its cast control
    // object, which shuts the core down. A fresh model waits for the next window.
    Q_INVOKABLE void closeMainWindow() {
        if (!window_) return;
        DeviceListModel* old = model_;
        model_ = new DeviceListModel();
        engine_->rootContext()->setContextProperty("deviceListModel", model_);
        delete old;
        delete window_.data();
    }

    // A bound of `ms` in the normal build, scaled as every bound of the tests is.
    Q_INVOKABLE int timeBound(int ms) const { return TimeBoundMs(ms / 1000.0); }

    Q_INVOKABLE bool writeBaseFile(const QString& name, const QString& content) {
        QFile f(baseDir_ + "/" + name);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        return f.write(content.toUtf8()) >= 0;
    }
    Q_INVOKABLE QString readBaseFile(const QString& name) const {
        QFile f(baseDir_ + "/" + name);
        if (!f.open(QIODevice::ReadOnly)) return QString();
        return QString::fromUtf8(f.readAll());
    }
    Q_INVOKABLE void removeBaseFile(const QString& name) { QFile::remove(baseDir_ + "/" + name); }

    // The About windows that the main window owns.
    Q_INVOKABLE QVariantList aboutWindows(QObject* mainWindow) const {
        QVariantList list;
        if (!mainWindow) return list;
        for (QQuickWindow* w : mainWindow->findChildren<QQuickWindow*>(QStringLiteral("aboutWindow")))
            list.append(QVariant::fromValue<QObject*>(w));
        return list;
    }

    // ---- stand-in receivers, one per loopback address: control port 10000, audio port 39999,
    // video port 40000 (fixed: an ephemeral one could land on the audio port) ----
    Q_INVOKABLE bool startReceiver(const QString& address = kFirst) {
        stopReceiver(address);
        ReceiverOptions opt;
        opt.bindAddress = address.toStdString();
        opt.videoPort = 40000;
        std::unique_ptr<StandInReceiver> rx(new StandInReceiver(opt));
        if (!rx->Start()) return false;
        receivers_[address] = std::move(rx);
        return true;
    }
    Q_INVOKABLE void stopReceiver(const QString& address = kFirst) {
        auto it = receivers_.find(address);
        if (it == receivers_.end()) return;
        it->second->Stop();
        receivers_.erase(it);
    }
    Q_INVOKABLE void stopReceivers() {
        while (!receivers_.empty()) stopReceiver(receivers_.begin()->first);
    }
    Q_INVOKABLE int receiverConnections(const QString& address = kFirst) const {
        return report(address).connections;
    }
    Q_INVOKABLE int receiverHostInfos(const QString& address = kFirst) const {
        return static_cast<int>(report(address).hostInfos.size());
    }
    // The PIN of the latest host information, up to its first zero byte.
    Q_INVOKABLE QString receiverLastPin(const QString& address = kFirst) const {
        ReceiverReport r = report(address);
        if (r.hostInfos.empty()) return QString();
        const HostInfoFields& f = r.hostInfos.back().fields;
        QByteArray pin(reinterpret_cast<const char*>(f.szPin), sizeof f.szPin);
        int end = pin.indexOf('\0');
        return QString::fromLatin1(end < 0 ? pin : pin.left(end));
    }
    Q_INVOKABLE int receiverPeerCloses(const QString& address = kFirst) const {
        return report(address).peerCloses;
    }
    // The messages with this first byte that the receiver got from the sender.
    Q_INVOKABLE int receiverMessages(int id, const QString& address = kFirst) const {
        return report(address).CountId(static_cast<uint8_t>(id));
    }
    // Sends a one-byte message (a PIN request, a stop, ...) on the open connection.
    Q_INVOKABLE void receiverSend(int id, const QString& address = kFirst) {
        if (StandInReceiver* rx = receiver(address))
            rx->SendMessage(StandInReceiver::OneByte(static_cast<uint8_t>(id)));
    }

    // ---- the core's own flags, read without touching the window ----
    Q_INVOKABLE int coreVideoState() const { return CorvelinGetVideoCastState(); }
    Q_INVOKABLE int coreAudioState() const { return CorvelinGetAudioCastState(); }

    // The next release of a mouse button or press of Enter in a window first holds the GUI
    // thread until the receiver at `address` has ended its cast: "stop" (it sends the video
    // stop; the sender closes that connection after handling it) or "gone" (it disappears).
    // What the core posted to the window meanwhile runs after the handler of that input.
    Q_INVOKABLE void holdNextInput(const QString& how, const QString& address = kFirst) {
        holdHow_ = how;
        holdAddress_ = address;
        holdDone_ = false;
    }
    // True once the hold ran and its receiver ended the cast.
    Q_INVOKABLE bool holdDone() const { return holdDone_; }

    // ---- receivers announced by mDNS: [[name, address], ...] ----
    Q_INVOKABLE bool announce(const QVariantList& receivers) {
        std::vector<MdnsAnnouncer::Service> list;
        for (const QVariant& r : receivers) {
            QStringList pair = r.toStringList();
            if (pair.size() != 2) return false;
            list.push_back({pair[0].toStdString(), pair[1].toStdString()});
        }
        announcer_.reset(new MdnsAnnouncer(list));
        return announcer_->Start();
    }
    Q_INVOKABLE void stopAnnouncing() { announcer_.reset(); }

    // ---- listeners on 127.0.0.1 that only count who connects to them, one per port ----
    Q_INVOKABLE bool listenOn(int port) {
        QTcpServer* server = new QTcpServer();
        servers_[port].reset(server);
        connectionCounts_[port] = 0;
        connect(server, &QTcpServer::newConnection, this, [this, server, port] {
            while (QTcpSocket* s = server->nextPendingConnection()) {
                ++connectionCounts_[port];
                s->deleteLater();
            }
        });
        return server->listen(QHostAddress::LocalHost, static_cast<quint16>(port));
    }
    Q_INVOKABLE int connectionsSeen(int port) const {
        auto it = connectionCounts_.find(port);
        return it == connectionCounts_.end() ? 0 : it->second;
    }

    // ---- console lines of the QML ----
    Q_INVOKABLE QStringList consoleLines() const {
        QMutexLocker lock(&g_logMutex);
        return g_console;
    }
    Q_INVOKABLE void clearConsole() {
        QMutexLocker lock(&g_logMutex);
        g_console.clear();
    }
    // Warnings about main.qml or about.qml (errors in handlers or bindings, missing images).
    Q_INVOKABLE QStringList documentWarnings() const {
        QMutexLocker lock(&g_logMutex);
        return g_documentWarnings;
    }
    Q_INVOKABLE void clearDocumentWarnings() {
        QMutexLocker lock(&g_logMutex);
        g_documentWarnings.clear();
    }

    // The sizes of the pictures in an image file of the window documents' folder.
    Q_INVOKABLE QStringList imageSizes(const QString& file) const {
        QStringList sizes;
        QImageReader reader(QStringLiteral(PLX_QML_DIR "/") + file);
        if (!reader.canRead()) return sizes;
        do {
            QImage image = reader.read();
            if (image.isNull()) break;
            sizes << QString::number(image.width()) + "x" + QString::number(image.height());
        } while (reader.jumpToNextImage());
        return sizes;
    }

    // Saves a picture of the window as <PLX_WINDOW_SHOTS>/<name>.png; false when no folder is
    // named or the picture could not be made.
    Q_INVOKABLE bool grab(QObject* window, const QString& name) {
        QString dir = qEnvironmentVariable("PLX_WINDOW_SHOTS");
        auto* w = qobject_cast<QQuickWindow*>(window);
        if (dir.isEmpty() || !w) return false;
        QDir().mkpath(dir);
        QImage image = w->grabWindow();
        if (image.isNull()) {
            qWarning("no picture of the window %s", qPrintable(name));
            return false;
        }
        return image.save(dir + "/" + name + ".png");
    }
    Q_INVOKABLE QString shotsDir() const { return qEnvironmentVariable("PLX_WINDOW_SHOTS"); }
    // The share of pixels of a saved picture that differ from its first pixel (0 to 1).
    Q_INVOKABLE double shotVariety(const QString& name) const {
        QImage image(qEnvironmentVariable("PLX_WINDOW_SHOTS") + "/" + name + ".png");
        if (image.isNull()) return 0;
        QRgb first = image.pixel(0, 0);
        qint64 other = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != first) ++other;
        return double(other) / (double(image.width()) * image.height());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!holdHow_.isEmpty() && qobject_cast<QQuickWindow*>(watched) && confirms(event)) {
            QString how = holdHow_;
            holdHow_.clear();
            holdDone_ = endCast(how);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    static const QString kFirst;

    static bool confirms(QEvent* event) {
        if (event->type() == QEvent::MouseButtonRelease) return true;
        if (event->type() != QEvent::KeyPress) return false;
        int key = static_cast<QKeyEvent*>(event)->key();
        return key == Qt::Key_Return || key == Qt::Key_Enter;
    }
    bool endCast(const QString& how) {
        StandInReceiver* rx = receiver(holdAddress_);
        if (!rx) return false;
        if (how == "gone") {
            stopReceiver(holdAddress_);
            return true;
        }
        int closes = rx->Report().peerCloses;
        rx->SendMessage(StandInReceiver::OneByte(EN_MSG_VSTOP_SHARE));
        return rx->WaitForPeerCloses(closes + 1, TimeBoundMs(10));
    }
    StandInReceiver* receiver(const QString& address) const {
        auto it = receivers_.find(address);
        return it == receivers_.end() ? nullptr : it->second.get();
    }
    ReceiverReport report(const QString& address) const {
        StandInReceiver* rx = receiver(address);
        return rx ? rx->Report() : ReceiverReport();
    }

    QQmlEngine* engine_;
    QString baseDir_;
    DeviceListModel* model_;
    QPointer<QObject> window_;
    std::map<QString, std::unique_ptr<StandInReceiver>> receivers_;
    QString holdHow_;
    QString holdAddress_;
    bool holdDone_ = false;
    std::unique_ptr<MdnsAnnouncer> announcer_;
    std::map<int, std::unique_ptr<QTcpServer>> servers_;
    std::map<int, int> connectionCounts_;
};

const QString WindowTestHelper::kFirst = QStringLiteral("127.0.0.1");

class WindowTestSetup : public QObject {
    Q_OBJECT
public:
    WindowTestSetup() {
        if (!PrepareQtTestProcess(true)) exit(1);
        binDir_.reset(new TempBinDir());
        // the core grabs an X screen and records the sound of a PulseAudio sink while casting
        std::string why;
        if (!screenAndSound_.Start(&why)) {
            fprintf(stderr, "cannot start the cast's screen and sound: %s\n", why.c_str());
            exit(1);
        }
    }

public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        qmlRegisterUncreatableType<TranslateController>(
            "qo.translate", 1, 0, "Language", QString::fromUtf8("不能创建TranslateController对象"));
        qmlRegisterType<IpAddress>("example.ipaddress", 1, 0, "IpAddress");
        qmlRegisterType<DeviceCtl>("quvena.DeviceCtl", 1, 0, "DeviceCtl");
        engine->rootContext()->setContextProperty("controller", TranslateController::instance(engine));
        helper_.reset(new WindowTestHelper(engine, binDir_->path()));
        engine->rootContext()->setContextProperty("windowTest", helper_.get());
    }
    void cleanupTestCase() { helper_.reset(); }

private:
    std::unique_ptr<TempBinDir> binDir_;
    CastScreenAndSound screenAndSound_;
    std::unique_ptr<WindowTestHelper> helper_;
};

QUICK_TEST_MAIN_WITH_SETUP(window, WindowTestSetup)

#include "window_test_main.moc"
