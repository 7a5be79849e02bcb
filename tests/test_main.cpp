// The program itself, started as a process on a private Xvfb with a temporary base folder (in
// the test's own network namespace): the single-instance lock against a running copy, a
// killed one, a planted link and a folder; the normal end that saves the hand-entered
// receivers and removes the lock. The window is closed as a window manager would close it.
#include <QProcess>
#include <QtTest/QtTest>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app_test_env.h"
#include "timing.h"

#ifndef PLX_PLORIMAX
#define PLX_PLORIMAX ""
#endif

namespace {

// A client of the test's X server that finds the program's windows and closes them.
class WindowCloser {
public:
    explicit WindowCloser(const std::string& display) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        pidAtom_ = Atom("_NET_WM_PID");
        protocolsAtom_ = Atom("WM_PROTOCOLS");
        deleteAtom_ = Atom("WM_DELETE_WINDOW");
    }
    ~WindowCloser() { xcb_disconnect(conn_); }

    // Mapped top-level windows of the process.
    std::vector<xcb_window_t> Windows(qint64 pid) {
        std::vector<xcb_window_t> found;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
        if (!tree) return found;
        xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t* attr = xcb_get_window_attributes_reply(
                conn_, xcb_get_window_attributes(conn_, kids[i]), nullptr);
            bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attr);
            if (!viewable) continue;
            xcb_get_property_reply_t* prop = xcb_get_property_reply(
                conn_, xcb_get_property(conn_, 0, kids[i], pidAtom_, XCB_ATOM_CARDINAL, 0, 1),
                nullptr);
            if (prop && xcb_get_property_value_length(prop) == 4 &&
                *static_cast<uint32_t*>(xcb_get_property_value(prop)) == uint32_t(pid))
                found.push_back(kids[i]);
            free(prop);
        }
        free(tree);
        return found;
    }

    // True once the process shows a window; `seconds` as in the normal build, scaled.
    bool WaitForWindow(qint64 pid, double seconds = 30) {
        const int ms = TimeBoundMs(seconds);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if (!Windows(pid).empty()) return true;
            QTest::qWait(50);
        }
        return false;
    }

    // The sizes of the pictures in the _NET_WM_ICON of the process's first window, "WxH",
    // sorted; empty when it has none.
    QStringList IconSizes(qint64 pid) {
        QStringList sizes;
        std::vector<xcb_window_t> windows = Windows(pid);
        if (windows.empty()) return sizes;
        xcb_get_property_reply_t* prop = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, windows[0], Atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 0, 1 << 24),
            nullptr);
        if (prop) {
            const uint32_t* v = static_cast<const uint32_t*>(xcb_get_property_value(prop));
            const size_t n = size_t(xcb_get_property_value_length(prop)) / 4;
            for (size_t i = 0; i + 2 <= n;) {
                sizes << QString("%1x%2").arg(v[i]).arg(v[i + 1]);
                i += 2 + size_t(v[i]) * v[i + 1];
            }
            free(prop);
        }
        sizes.sort();
        return sizes;
    }

    // WM_DELETE_WINDOW to every window of the process, as a window manager's close button.
    void Close(qint64 pid) {
        for (xcb_window_t w : Windows(pid)) {
            xcb_client_message_event_t ev;
            memset(&ev, 0, sizeof ev);
            ev.response_type = XCB_CLIENT_MESSAGE;
            ev.format = 32;
            ev.window = w;
            ev.type = protocolsAtom_;
            ev.data.data32[0] = deleteAtom_;
            ev.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        }
        xcb_flush(conn_);
    }

private:
    xcb_atom_t Atom(const char* name) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t pidAtom_ = 0, protocolsAtom_ = 0, deleteAtom_ = 0;
};

QByteArray Slurp(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

}  // namespace

class TestMain : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempBinDir> bin_;
    std::unique_ptr<XvfbServer> x_;
    std::unique_ptr<WindowCloser> closer_;
    QString runtimeDir_;

    QString LockPath() const { return bin_->file("Corvelin.lock"); }

    // The program with its base folder, on the test's X server, without a sound server.
    std::unique_ptr<QProcess> Start() {
        std::unique_ptr<QProcess> p(new QProcess());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PLORIMAX_BIN_DIR", bin_->path());
        env.insert("DISPLAY", QString::fromStdString(x_->display()));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_QUICK_BACKEND", "software");
        env.insert("XDG_RUNTIME_DIR", runtimeDir_);
        env.insert("PULSE_SERVER", "unix:/nonexistent/pulse/native");
        env.insert("LC_ALL", "C.UTF-8");
        // libxkbcommon-x11 (under Qt's xcb platform) hands strndup a text without its end,
        // which strict string checks report although strndup reads no further than told
        QString asan = env.value("ASAN_OPTIONS");
        if (!asan.isEmpty())
            env.insert("ASAN_OPTIONS", asan.replace("strict_string_checks=1", "strict_string_checks=0"));
        // under ThreadSanitizer the whole program runs, but Qt's own threads (D-Bus, image
        // reader) hand work over through its uninstrumented locks: races there are not ours
        if (!env.value("TSAN_OPTIONS").isEmpty())
            env.insert("TSAN_OPTIONS", env.value("TSAN_OPTIONS") + ":report_bugs=0");
        env.insert("LSAN_OPTIONS", "fast_unwind_on_malloc=0:suppressions=" +
                                       env.value("PLX_SOURCE_DIR") + "/tests/lsan_program.supp");
        p->setProcessEnvironment(env);
        p->start(PLX_PLORIMAX, QStringList());
        if (!p->waitForStarted(TimeBoundMs(10))) qWarning("plorimax did not start");
        return p;
    }
    // Closes the window and waits for the end: the exit status, or -1 when it did not end.
    int CloseAndWait(QProcess& p) {
        closer_->Close(p.processId());
        if (!p.waitForFinished(TimeBoundMs(30))) {
            p.kill();
            p.waitForFinished(TimeBoundMs(5));
            return -1;
        }
        int status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        if (status != 0) qWarning("program's last words: %s", p.readAllStandardError().right(6000).constData());
        return status;
    }
    bool Exists(const QString& path) {
        struct stat st;
        return lstat(path.toLocal8Bit().constData(), &st) == 0;
    }

private slots:
    void initTestCase() {
        bin_.reset(new TempBinDir());
        runtimeDir_ = bin_->file("runtime");
        QVERIFY(QDir().mkpath(runtimeDir_));
        QFile::setPermissions(runtimeDir_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        x_.reset(new XvfbServer());
        QVERIFY2(x_->ok(), x_->error().c_str());
        closer_.reset(new WindowCloser(x_->display()));
    }
    void cleanupTestCase() {
        closer_.reset();
        x_.reset();
        bin_.reset();
    }
    void init() {
        QDir(LockPath()).removeRecursively();
        QFile::remove(LockPath());
    }

    void normalEndSavesTheReceiversAndRemovesTheLock() {
        QFile list(bin_->file("hostname.info"));
        QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
        list.write("{\"Dev_Num\":3,\"Devices\":[{\"name\":\"b\",\"ipaddress\":\"10.0.0.2\"},"
                   "{\"name\":\"a\",\"ipaddress\":\"10.0.0.1\"},"
                   "{\"name\":\"c\",\"ipaddress\":\"10.0.0.3\"}]}");
        list.close();
        auto p = Start();
        QVERIFY(closer_->WaitForWindow(p->processId()));
        QVERIFY(Exists(LockPath()));
        QCOMPARE(CloseAndWait(*p), 0);
        QVERIFY(!Exists(LockPath()));
        // loaded when the window came up, saved at the end: in name order now
        QCOMPARE(SavedReceivers(), QStringList({"a@10.0.0.1", "b@10.0.0.2", "c@10.0.0.3"}));
    }

    void secondStartEndsWithStatusOne_data() {
        QTest::addColumn<bool>("foreign");
        QTest::newRow("no lock file yet") << false;
        // left by a run of another user in a shared folder: locked through a read-only open
        QTest::newRow("another user's lock file") << true;
    }
    void secondStartEndsWithStatusOne() {
        QFETCH(bool, foreign);
        if (foreign) {
            QFile f(LockPath());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.close();
            QCOMPARE(chown(LockPath().toLocal8Bit().constData(), 65534, 65534), 0);
        }
        auto first = Start();
        QVERIFY(closer_->WaitForWindow(first->processId()));
        struct stat before;
        QCOMPARE(lstat(LockPath().toLocal8Bit().constData(), &before), 0);
        auto second = Start();
        QVERIFY(second->waitForFinished(TimeBoundMs(30)));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 1);
        QCOMPARE(second->readAllStandardOutput(), QByteArray());
        QCOMPARE(second->readAllStandardError(), QByteArray());
        struct stat after;
        QCOMPARE(lstat(LockPath().toLocal8Bit().constData(), &after), 0);
        QCOMPARE(after.st_ino, before.st_ino);
        QVERIFY(!closer_->Windows(first->processId()).empty());
        QCOMPARE(CloseAndWait(*first), 0);
        QVERIFY(!Exists(LockPath()));
    }

    // Copies started at the same moment: exactly one runs.
    void simultaneousStartsLetOneThrough() {
        std::vector<std::unique_ptr<QProcess>> runs;
        for (int i = 0; i < 4; ++i) runs.push_back(Start());
        auto ended = [&] {
            int n = 0;
            for (auto& p : runs) n += p->state() == QProcess::NotRunning;
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(ended(), 3, TimeBoundMs(30));
        QProcess* survivor = nullptr;
        for (auto& p : runs) {
            if (p->state() != QProcess::NotRunning)
                survivor = p.get();
            else
                QCOMPARE(p->exitCode(), 1);
        }
        QVERIFY(survivor);
        // the window comes after the lock: once it shows, the survivor is past the point
        // where a run that finds the lock taken ends
        QVERIFY(closer_->WaitForWindow(survivor->processId()));
        QCOMPARE(ended(), 3);
        QCOMPARE(CloseAndWait(*survivor), 0);
    }

    void lockOfAKilledRunBlocksNothing() {
        auto killed = Start();
        QVERIFY(closer_->WaitForWindow(killed->processId()));
        kill(pid_t(killed->processId()), SIGKILL);
        QVERIFY(killed->waitForFinished(TimeBoundMs(10)));
        QVERIFY(Exists(LockPath()));  // left behind
        auto next = Start();
        QVERIFY(closer_->WaitForWindow(next->processId()));
        auto third = Start();  // the new run holds the lock again
        QVERIFY(third->waitForFinished(TimeBoundMs(30)));
        QCOMPARE(third->exitCode(), 1);
        QCOMPARE(CloseAndWait(*next), 0);
        QVERIFY(!Exists(LockPath()));
    }

    // The window icon is read as the program's other files are: only a regular file of root's
    // (or the user's; the test runs as root), every picture of it; anything else leaves the
    // windows without one, and a FIFO never holds the start.
    void windowIconOnlyFromRootsRegularFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("sizes");
        QTest::newRow("root's file") << "root" << QStringList({"16x16", "256x256", "32x32", "48x48"});
        QTest::newRow("another user's file") << "foreign" << QStringList();
        QTest::newRow("link to root's icon") << "link" << QStringList();
        QTest::newRow("fifo") << "fifo" << QStringList();
    }
    void windowIconOnlyFromRootsRegularFile() {
        QFETCH(QString, kind);
        QFETCH(QStringList, sizes);
        const QString icon = bin_->file("plorimax.ico");
        const QString source = qEnvironmentVariable("PLX_SOURCE_DIR") + "/qml/plorimax.ico";
        const QByteArray p = icon.toLocal8Bit();
        QFile::remove(icon);
        if (kind == "link") {
            QVERIFY(QFile::link(source, icon));
        } else if (kind == "fifo") {
            QCOMPARE(mkfifo(p.constData(), 0666), 0);
        } else {
            QVERIFY(QFile::copy(source, icon));
            if (kind == "foreign") QCOMPARE(chown(p.constData(), 65534, 65534), 0);
        }
        auto prog = Start();
        // a FIFO opened for reading would hold the start with no end: any bound tells that apart
        QVERIFY(closer_->WaitForWindow(prog->processId(), 10));
        QCOMPARE(closer_->IconSizes(prog->processId()), sizes);
        QCOMPARE(CloseAndWait(*prog), 0);
        QVERIFY(QFile::remove(icon));
    }

    // What else sits at the lock path is left alone, and the program runs unprotected.
    void linkOrFolderAtTheLockPath_data() {
        QTest::addColumn<bool>("link");
        QTest::newRow("link to a file") << true;
        QTest::newRow("folder") << false;
    }
    void linkOrFolderAtTheLockPath() {
        QFETCH(bool, link);
        const QString target = bin_->file("precious.txt");
        {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("keep me");
        }
        if (link)
            QVERIFY(QFile::link(target, LockPath()));
        else
            QVERIFY(QDir().mkdir(LockPath()));
        auto p = Start();
        QVERIFY(closer_->WaitForWindow(p->processId()));
        QCOMPARE(CloseAndWait(*p), 0);
        QCOMPARE(Slurp(target), QByteArray("keep me"));
        QFileInfo at(LockPath());
        QVERIFY(link ? at.isSymLink() : at.isDir());
        QFile::remove(LockPath());
    }
};

int main(int argc, char** argv) {
    return PlxQtTestMain<TestMain>(argc, argv, true);
}

#include "test_main.moc"
