// The program: one running copy per machine, the QML types and context properties of the
// window, the window itself, and the shutdown order (hand-entered receivers saved while the
// sender core still runs, the core shut down before the application object goes).
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <QString>
#include <QUrl>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "DeviceCtl.h"
#include "DeviceListModel.h"
#include "IpAddress.h"
#include "TranslateController.h"
#include "bindir.h"

namespace {

enum class LockResult { Held, Busy, Unprotected };

// Takes the single-instance lock: an flock on the lock file, which the kernel drops when a
// run ends in any way, so a file left by a killed run blocks nothing. The file is never
// truncated and a link planted at its path is not followed. A file of another user (in a
// folder every user can write) is opened read-only, which is enough for flock.
LockResult TakeInstanceLock(const std::string& path, int* fdOut) {
    *fdOut = -1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        struct stat before;
        bool foreign = lstat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode) &&
                       before.st_uid != geteuid();
        int fd = foreign ? open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                         : open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EACCES)
            fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // removed between the look and the open
            return LockResult::Unprotected;
        }
        struct stat held;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd);
            return LockResult::Unprotected;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(fd);
            return err == EWOULDBLOCK ? LockResult::Busy : LockResult::Unprotected;
        }
        // a copy that was ending may have removed (and another one re-created) the file
        // between our open and our lock: only the file still at the path counts
        struct stat now;
        if (lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino) {
            *fdOut = fd;
            return LockResult::Held;
        }
        close(fd);
    }
    return LockResult::Unprotected;
}

// SIGTERM, SIGINT and SIGHUP end the program as its close button does: the handler only
// writes a byte to a pipe, and the GUI thread, reading it, quits the event loop, so the
// normal end runs (the cast stopped, the receivers saved, the lock file removed, status 0).
int g_endSignalPipe[2] = {-1, -1};

void OnEndSignal(int) {
    int saved = errno;
    char byte = 0;
    ssize_t ignored = write(g_endSignalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void QuitOnEndSignals(QCoreApplication* app) {
    if (pipe2(g_endSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    QSocketNotifier* notifier = new QSocketNotifier(g_endSignalPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        char buf[64];
        while (read(g_endSignalPipe[0], buf, sizeof buf) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = OnEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    // A small window of flat rectangles and icons: the software scene graph draws it at no
    // visible cost and keeps an OpenGL stack (some 80 MB resident with Mesa) out of a
    // program that runs beside a cast. QT_QUICK_BACKEND still chooses another.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    QuitOnEndSignals(&app);

    const std::string lockPath = PlorimaxBinPath("Corvelin.lock");
    int lockFd = -1;
    if (TakeInstanceLock(lockPath, &lockFd) == LockResult::Busy) return 1;

    qmlRegisterUncreatableType<TranslateController>("qo.translate", 1, 0, "Language",
                                                    QString::fromUtf8("不能创建TranslateController对象"));
    qmlRegisterType<IpAddress>("example.ipaddress", 1, 0, "IpAddress");
    QGuiApplication::setWindowIcon(
        QIcon(QString::fromStdString(PlorimaxBinPath("plorimax.ico"))));

    QQmlApplicationEngine* engine = new QQmlApplicationEngine();
    qmlRegisterType<DeviceCtl>("quvena.DeviceCtl", 1, 0, "DeviceCtl");
    engine->rootContext()->setContextProperty("controller",
                                              TranslateController::instance(engine));
    DeviceListModel* model = new DeviceListModel();
    engine->rootContext()->setContextProperty("deviceListModel", model);
    engine->load(QUrl(QStringLiteral("qrc:/main.qml")));

    int status = app.exec();

    // removed while still locked, so no second copy can lock the old file and run beside a
    // third one that created a new file
    if (lockFd >= 0) {
        unlink(lockPath.c_str());
        close(lockFd);
    }
    delete model;   // saves the hand-entered receivers while the core still runs
    delete engine;  // the window's DeviceCtl shuts the core down
    return status;
}
