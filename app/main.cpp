// The program: one running copy per machine, the QML types and context properties of the
// window, the window itself, and the shutdown order (the core shut down and the hand-entered
// receivers saved before the lock is let go, all before the application object goes).
#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "DeviceCtl.h"
#include "DeviceListModel.h"
#include "IpAddress.h"
#include "TranslateController.h"
#include "bindir.h"
#include "trace.h"

namespace {

enum class LockResult { Held, Busy, Unprotected };

// Takes the single-instance lock: an flock on the lock file, which the kernel drops when a
// run ends in any way, so a file left by a killed run blocks nothing. The file is never
// truncated, a link planted at its path is not followed, and a FIFO or device there cannot
// hold the start in open(): anything but a regular file leaves the run unprotected. A file of
// another user (in a folder every user can write) is opened read-only, which is enough for
// flock; our own file is made readable by every user whatever the umask, so that another
// user's start sees it held.
LockResult TakeInstanceLock(const std::string& path, int* fdOut) {
    *fdOut = -1;
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 16; ++attempt) {
        struct stat before;
        bool foreign = lstat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode) &&
                       before.st_uid != geteuid();
        int fd = foreign ? open(path.c_str(), O_RDONLY | flags)
                         : open(path.c_str(), O_RDWR | O_CREAT | flags, 0644);
        if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | flags);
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
            if (held.st_uid == geteuid() && (held.st_mode & 07777) != 0644) fchmod(fd, 0644);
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
// A signal that was ignored when the program started stays ignored: nohup ignores SIGHUP so
// that a closed terminal does not end the program, a shell's background job ignores SIGINT.
int g_endSignalPipe[2] = {-1, -1};
struct EndSignal {
    int sig;
    bool atDefault;  // when the program started
};
EndSignal g_endSignals[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}};

// Runs first in main, before anything can change a disposition.
void NoteEndSignalDispositions() {
    for (EndSignal& e : g_endSignals) {
        struct sigaction old = {};
        e.atDefault = sigaction(e.sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
                      old.sa_handler == SIG_DFL;
    }
}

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
    for (const EndSignal& e : g_endSignals)
        if (e.atDefault) sigaction(e.sig, &sa, nullptr);
}

// Removed while still locked, so no second copy can lock the old file and run beside a third
// one that created a new file.
void ReleaseInstanceLock(const std::string& path, int fd) {
    if (fd < 0) return;
    unlink(path.c_str());
    close(fd);
}

// The base folder is writable by every user, and Qt also takes plugins, QML modules and
// qt.conf from the program's own folder. Code and configuration come from Qt's own folders
// only (qt.conf is embedded in the program): neither of these two folders, nor anything
// under them, is searched.
bool InFolder(const QString& path, const QStringList& folders) {
    if (path.startsWith(QLatin1String("qrc:")) || path.startsWith(QLatin1Char(':'))) return false;
    QString abs = QDir::cleanPath(QDir(path).absolutePath());
    for (const QString& f : folders)
        if (abs == f || abs.startsWith(f + QLatin1Char('/'))) return true;
    return false;
}

// keepRelative: the engine's plugin path "." means the folder of each module's qmldir
QStringList WithoutFolders(const QStringList& paths, const QStringList& folders,
                           bool keepRelative = false) {
    QStringList kept;
    for (const QString& p : paths)
        if ((keepRelative && QDir::isRelativePath(p)) || !InFolder(p, folders)) kept << p;
    return kept;
}

QStringList UntrustedFolders() {
    QStringList folders;
    for (const QString& f : {QCoreApplication::applicationDirPath(),
                             QString::fromStdString(PlorimaxBinDir())}) {
        if (f.isEmpty()) continue;
        QString abs = QDir::cleanPath(QDir(f).absolutePath());
        folders << abs;
        // the same folder reached through links (only the folder itself is looked at)
        QString real = QFileInfo(abs).canonicalFilePath();
        if (!real.isEmpty() && real != abs) folders << real;
    }
    return folders;
}

// The window icon from the bytes of the installed file, every image of it. An icon made from a
// file name would also look up "plorimax@2x.ico" and the like on a scaled screen, in a folder
// every user can write; a file that is not the reader's to take leaves the windows without one.
QIcon InstalledIcon() {
    QIcon icon;
    std::string bytes;
    if (!ReadInstalledFile("plorimax.ico", &bytes)) return icon;
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    do {
        const QImage image = reader.read();
        if (image.isNull()) break;
        icon.addPixmap(QPixmap::fromImage(image));
    } while (reader.jumpToNextImage());
    return icon;
}

// The program names every file by its full path; what Qt or a library would look up relative
// to the working folder (a compiled document beside a resource, say) is looked up in "/",
// which only root writes, never in a folder another user may write. A relative base folder
// (a test's choice) keeps naming the folder it named at the start.
bool LeaveTheWorkingFolder() {
    const char* dir = getenv("PLORIMAX_BIN_DIR");
    if (dir && *dir && *dir != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (!cwd) return false;
        const std::string abs = std::string(cwd) + "/" + dir;
        free(cwd);
        if (setenv("PLORIMAX_BIN_DIR", abs.c_str(), 1) != 0) return false;
    }
    return chdir("/") == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    NoteEndSignalDispositions();
    if (!LeaveTheWorkingFolder()) {
        TRACE("cannot leave the working folder: %s\n", strerror(errno));
        return 1;
    }
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    // A small window of flat rectangles and icons: the software scene graph draws it at no
    // visible cost and keeps an OpenGL stack (some 80 MB resident with Mesa) out of a
    // program that runs beside a cast. QT_QUICK_BACKEND still chooses another.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    QuitOnEndSignals(&app);
    const QStringList untrusted = UntrustedFolders();
    QCoreApplication::setLibraryPaths(WithoutFolders(QCoreApplication::libraryPaths(), untrusted));

    const std::string lockPath = PlorimaxBinPath("Corvelin.lock");
    int lockFd = -1;
    if (TakeInstanceLock(lockPath, &lockFd) == LockResult::Busy) return 1;

    qmlRegisterUncreatableType<TranslateController>("qo.translate", 1, 0, "Language",
                                                    QString::fromUtf8("不能创建TranslateController对象"));
    qmlRegisterType<IpAddress>("example.ipaddress", 1, 0, "IpAddress");
    QGuiApplication::setWindowIcon(InstalledIcon());

    QQmlApplicationEngine* engine = new QQmlApplicationEngine();
    engine->setImportPathList(WithoutFolders(engine->importPathList(), untrusted));
    engine->setPluginPathList(WithoutFolders(engine->pluginPathList(), untrusted, true));
    qmlRegisterType<DeviceCtl>("quvena.DeviceCtl", 1, 0, "DeviceCtl");
    engine->rootContext()->setContextProperty("controller",
                                              TranslateController::instance(engine));
    DeviceListModel* model = new DeviceListModel();
    engine->rootContext()->setContextProperty("deviceListModel", model);
    engine->load(QUrl(QStringLiteral("qrc:/main.qml")));

    int status = app.exec();

    // The cast ends before anything waits: a search still running at the close is waited for
    // only once the core is down. The lock holds until the list is saved and the core is down,
    // so a new copy cannot start beside the ending one.
    delete engine;  // the window's DeviceCtl shuts the core down, ending a cast
    delete model;   // saves the hand-entered receivers, then lets a running search end
    ReleaseInstanceLock(lockPath, lockFd);
    return status;
}
