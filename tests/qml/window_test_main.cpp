// Qt Quick Test main for the window documents. The set-up registers the program's types and
// context properties as the program entry does, gives the process a network namespace of its
// own (casts use fixed ports, the search button sends mDNS), a temporary base folder with the
// language catalogues, an Xvfb and a PulseAudio server for the core's capture, and publishes
// "windowTest", a helper that opens and closes the real main window from "qrc:/main.qml",
// writes the base folder's files, runs the stand-in receiver and an mDNS announcer, and keeps
// the console lines. Everything here runs on the GUI thread except the receiver's and the
// announcer's own threads and the message handler, which any thread may call.
#include <QDir>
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
#include <memory>
#include <string>
#include <vector>

#include "DeviceCtl.h"
#include "DeviceListModel.h"
#include "IpAddress.h"
#include "TranslateController.h"
#include "app_test_env.h"
#include "mdns_announcer.h"
#include "netns.h"
#include "receiver.h"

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
    }
    ~WindowTestHelper() override {
        closeMainWindow();
        announcer_.reset();
        stopReceiver();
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

    // ---- the stand-in receiver on 127.0.0.1, control port 10000, audio port 39999 ----
    Q_INVOKABLE bool startReceiver() {
        stopReceiver();
        ReceiverOptions opt;
        opt.videoPort = 40000;  // fixed: an ephemeral one could land on the audio port
        receiver_.reset(new StandInReceiver(opt));
        return receiver_->Start();
    }
    Q_INVOKABLE void stopReceiver() {
        if (receiver_) receiver_->Stop();
        receiver_.reset();
    }
    Q_INVOKABLE int receiverConnections() const {
        return receiver_ ? receiver_->Report().connections : 0;
    }
    Q_INVOKABLE int receiverHostInfos() const {
        return receiver_ ? static_cast<int>(receiver_->Report().hostInfos.size()) : 0;
    }
    // The PIN of the latest host information, up to its first zero byte.
    Q_INVOKABLE QString receiverLastPin() const {
        if (!receiver_) return QString();
        ReceiverReport r = receiver_->Report();
        if (r.hostInfos.empty()) return QString();
        const HostInfoFields& f = r.hostInfos.back().fields;
        QByteArray pin(reinterpret_cast<const char*>(f.szPin), sizeof f.szPin);
        int end = pin.indexOf('\0');
        return QString::fromLatin1(end < 0 ? pin : pin.left(end));
    }
    Q_INVOKABLE int receiverPeerCloses() const {
        return receiver_ ? receiver_->Report().peerCloses : 0;
    }
    // Sends a one-byte message (a PIN request, a stop, ...) on the open connection.
    Q_INVOKABLE void receiverSend(int id) {
        if (receiver_) receiver_->SendMessage(StandInReceiver::OneByte(static_cast<uint8_t>(id)));
    }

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

    // ---- a listener that only counts who connects to it ----
    Q_INVOKABLE bool listenOn(int port) {
        server_.reset(new QTcpServer());
        connectionCount_ = 0;
        connect(server_.get(), &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_->nextPendingConnection()) {
                ++connectionCount_;
                s->deleteLater();
            }
        });
        return server_->listen(QHostAddress::LocalHost, static_cast<quint16>(port));
    }
    Q_INVOKABLE int connectionsSeen() const { return connectionCount_; }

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

private:
    QQmlEngine* engine_;
    QString baseDir_;
    DeviceListModel* model_;
    QPointer<QObject> window_;
    std::unique_ptr<StandInReceiver> receiver_;
    std::unique_ptr<MdnsAnnouncer> announcer_;
    std::unique_ptr<QTcpServer> server_;
    int connectionCount_ = 0;
};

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
