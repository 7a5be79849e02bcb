// The settings file: reading one key, replacing or appending one key, what survives a process
// killed in the middle of a save, and the core's settings step of start-up and its setters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Corvelin.h"
#include "about_config.h"
#include "trace_capture.h"

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/plx-cfg-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string File(const char* name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The reader's cap: a larger settings file is not read at all.
const size_t kReadCap = 64 * 1024;

int CountEntries(const std::string& dir) {
    std::string cmd = "ls -A '" + dir + "' | wc -l";
    FILE* p = popen(cmd.c_str(), "r");
    int n = -1;
    if (p) {
        if (fscanf(p, "%d", &n) != 1) n = -1;
        pclose(p);
    }
    return n;
}

}  // namespace

TEST(AboutConfig, ReadConfigCases) {
    struct Case {
        const char* text;
        const char* key;
        int result;
        const char* value;
    };
    const std::string longValue(100, 'v');
    const std::string longLine = "Long=" + longValue + "\n";
    const Case cases[] = {
        {"EncMode=57\nViewScale=3\n", "EncMode", 1, "57"},
        {"EncMode=57\nViewScale=3\n", "ViewScale", 1, "3"},
        {"EncMode=57\nViewScale=3", "ViewScale", 1, "3"},       // no final line break
        {"EncMode = 55\n", "EncMode", 0, ""},                    // the blank belongs to the key
        {"EncMode = 55\n", "EncMode ", 1, " 55"},
        {"encmode=55\n", "EncMode", 0, ""},                      // case-sensitive
        {"EncMode=55xyz\n", "EncMode", 1, "55xyz"},
        {"EncMode=55\nEncMode=57\n", "EncMode", 1, "55"},        // first line wins
        {"a=\n", "a", 1, ""},                                    // 3 characters: read
        {"a=\n", "b", 0, ""},
        {"=5\n", "", 1, "5"},                                    // empty key part
        {"k=\n", "k", 1, ""},
        {"x\nEncMode\n\n", "EncMode", 0, ""},                    // no "=" anywhere
        {"k=v=w\n", "k", 1, "v=w"},                              // first "=" splits
        {"", "EncMode", 0, ""},
        {longLine.c_str(), "Long", 1, nullptr},                  // cut to 63 characters
    };
    TempDir dir;
    std::string path = dir.File("plorimax.conf");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("file: ") + c.text + " key: " + c.key);
        WriteFile(path, c.text);
        char value[64] = {0};
        EXPECT_EQ(ReadConfig(path.c_str(), c.key, value), c.result);
        if (c.value) {
            EXPECT_STREQ(value, c.value);
        } else {
            EXPECT_EQ(std::string(value), longValue.substr(0, 63));
        }
    }
    char value[64] = {0};
    EXPECT_EQ(ReadConfig(dir.File("missing").c_str(), "EncMode", value), -1);
}

TEST(AboutConfig, AddOrAltConfigCases) {
    struct Case {
        const char* before;
        const char* key;
        const char* value;
        const char* after;
    };
    const Case cases[] = {
        {"", "EncMode", "56", "EncMode=56\n"},
        {"EncMode=56\n", "ViewScale", "0", "EncMode=56\nViewScale=0\n"},
        {"EncMode=58\nViewScale=3\n", "EncMode", "56", "EncMode=56\nViewScale=3\n"},
        {"ViewScale=1\nEncMode=abc\n", "EncMode", "56", "ViewScale=1\nEncMode=56\n"},
        {"EncMode = 55\n", "EncMode", "56", "EncMode = 55\nEncMode=56\n"},
        {"EncMode=55\nx\nEncMode=57\n", "EncMode", "56", "EncMode=56\nx\nEncMode=56\n"},
        // other keys, lines without "=", short and empty lines stay in their places
        {"\nfoo=bar\nplain text\na\nEncMode=55\n\n", "EncMode", "57",
         "\nfoo=bar\nplain text\na\nEncMode=57\n\n"},
        // a last line without a line break gets one before the appended key
        {"foo=bar", "EncMode", "56", "foo=bar\nEncMode=56\n"},
        {"foo=bar", "foo", "baz", "foo=baz\n"},
    };
    TempDir dir;
    std::string path = dir.File("plorimax.conf");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("before: ") + c.before);
        WriteFile(path, c.before);
        EXPECT_EQ(AddOrAltConfig(path.c_str(), c.key, c.value), 1);
        EXPECT_EQ(ReadFile(path), c.after);
    }
    // nothing but the file itself remains in the folder (no temporary left behind)
    EXPECT_EQ(CountEntries(dir.path()), 1);
    // a missing file is never created by a save
    EXPECT_EQ(AddOrAltConfig(dir.File("missing").c_str(), "EncMode", "56"), -1);
    EXPECT_NE(access(dir.File("missing").c_str(), F_OK), 0);
}

TEST(AboutConfig, KeepsFileModeAndRefusesLinksAndSpecialFiles) {
    TempDir dir;
    std::string path = dir.File("plorimax.conf");
    WriteFile(path, "EncMode=55\n");
    chmod(path.c_str(), 0640);
    ASSERT_EQ(AddOrAltConfig(path.c_str(), "EncMode", "57"), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // a symbolic link in place of the file is neither read nor followed on a save
    std::string target = dir.File("target");
    std::string link = dir.File("link.conf");
    WriteFile(target, "EncMode=55\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    char value[64] = {0};
    EXPECT_EQ(ReadConfig(link.c_str(), "EncMode", value), -1);
    EXPECT_EQ(AddOrAltConfig(link.c_str(), "EncMode", "57"), -1);
    EXPECT_EQ(ReadFile(target), "EncMode=55\n");
    struct stat lst;
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));

    // a folder or a FIFO is refused at once (no blocking open)
    std::string sub = dir.File("sub.conf");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(ReadConfig(sub.c_str(), "EncMode", value), -1);
    EXPECT_EQ(AddOrAltConfig(sub.c_str(), "EncMode", "57"), -1);
    std::string fifo = dir.File("fifo.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadConfig(fifo.c_str(), "EncMode", value), -1);
    EXPECT_EQ(AddOrAltConfig(fifo.c_str(), "EncMode", "57"), -1);
}

// A process killed at any moment of a save leaves the old or the new file, never an empty or
// half-written one.
TEST(AboutConfig, KillDuringSaveLeavesOldOrNewFile) {
    TempDir dir;
    std::string path = dir.File("plorimax.conf");
    std::string filler;
    for (int i = 0; i < 200; ++i) filler += "other" + std::to_string(i) + "=value\n";
    const std::string textA = filler + "EncMode=55\n";
    const std::string textB = filler + "EncMode=57\n";
    WriteFile(path, textA);
    unsigned seed = 12345;
    for (int round = 0; round < 25; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i) AddOrAltConfig(path.c_str(), "EncMode", (i & 1) ? "55" : "57");
        }
        usleep(2000 + rand_r(&seed) % 20000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string now = ReadFile(path);
        ASSERT_TRUE(now == textA || now == textB) << "round " << round << ": " << now.size()
                                                  << " bytes";
    }
}

// The settings step of start-up: what the core takes from the file and what it writes back.
TEST(AboutConfig, StartUpReadsAndRewritesTheSettings) {
    struct Case {
        const char* before;  // null: no file
        int mode;
        int value;
        int scale;
        const char* after;
    };
    const Case cases[] = {
        {nullptr, 56, 6144, 0, "EncMode=56\nViewScale=0\n"},
        {"", 56, 6144, 0, "EncMode=56\nViewScale=0\n"},
        {"EncMode=57\nViewScale=3\n", 57, 23, 3, "EncMode=57\nViewScale=3\n"},
        {"EncMode=55\nViewScale=2\n", 55, 26, 2, "EncMode=55\nViewScale=2\n"},
        {"ViewScale=1\nEncMode=58\n", 56, 6144, 1, "ViewScale=1\nEncMode=56\n"},
        {"EncMode=abc\nViewScale=-1\n", 56, 6144, 0, "EncMode=56\nViewScale=0\n"},
        {"EncMode=99\nViewScale=4\n", 56, 6144, 0, "EncMode=56\nViewScale=0\n"},
        {"EncMode = 55\n", 56, 6144, 0, "EncMode = 55\nEncMode=56\nViewScale=0\n"},
        {"EncMode=55xyz\nViewScale=3abc\n", 55, 26, 3, "EncMode=55\nViewScale=3\n"},
        {"EncMode=57\nEncMode=55\nViewScale=1\n", 57, 23, 1,
         "EncMode=57\nEncMode=57\nViewScale=1\n"},
        {"other=1\nno key here\n\nEncMode=57\nViewScale=1", 57, 23, 1,
         "other=1\nno key here\n\nEncMode=57\nViewScale=1\n"},
        {"name=x", 56, 6144, 0, "name=x\nEncMode=56\nViewScale=0\n"},
    };
    TempDir dir;
    setenv("PLORIMAX_BIN_DIR", dir.path().c_str(), 1);
    std::string path = dir.File("plorimax.conf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "(no file)");
        unlink(path.c_str());
        if (c.before) WriteFile(path, c.before);
        g_stCore.iRCType = 0;
        g_stCore.iRCValue = 0;
        g_stCore.iScaleType = 9;
        GetCfgsFromFile();
        EXPECT_EQ(g_stCore.iRCType, c.mode);
        EXPECT_EQ(g_stCore.iRCValue, c.value);
        EXPECT_EQ(g_stCore.iScaleType, c.scale);
        EXPECT_EQ(ReadFile(path), c.after);
    }

    // a file that cannot be created leaves the settings alone and writes nothing
    setenv("PLORIMAX_BIN_DIR", dir.File("no-such-folder").c_str(), 1);
    TraceCapture trace;
    g_stCore.iRCType = 56;
    g_stCore.iRCValue = 6144;
    g_stCore.iScaleType = 0;
    GetCfgsFromFile();
    EXPECT_TRUE(trace.Has("create file failed"));
    EXPECT_FALSE(trace.Has("OPEN CONFIG FALID"));
    EXPECT_EQ(g_stCore.iRCType, 56);

    // a symbolic link in place of the file is as good as missing: defaults, nothing written
    // through it, the link left alone
    setenv("PLORIMAX_BIN_DIR", dir.path().c_str(), 1);
    unlink(path.c_str());
    std::string target = dir.File("elsewhere");
    WriteFile(target, "EncMode=57\n");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    trace.Clear();
    GetCfgsFromFile();
    EXPECT_TRUE(trace.HasFrom("about_config.cpp", "ConfigFileUsable",
                              "settings file is not a regular file, defaults used\n"));
    EXPECT_FALSE(trace.Has("OPEN CONFIG FALID"));
    EXPECT_EQ(g_stCore.iRCType, 56);
    EXPECT_EQ(ReadFile(target), "EncMode=57\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unsetenv("PLORIMAX_BIN_DIR");
}

// What start-up leaves alone: another user's file, anything but a regular file, and a file
// over the reader's cap read as missing (defaults, one line), and none of them is rewritten.
// The setters later fail on them the same way.
TEST(AboutConfig, StartUpLeavesFilesItMustNotTrustAlone) {
    const bool root = geteuid() == 0;
    const std::string settings = "EncMode=57\nViewScale=3\n";
    struct Case {
        const char* name;
        mode_t folder;
        std::function<void(const std::string&)> make;
        const char* line;
        bool needsRoot;
    };
    auto foreign = [&](const std::string& p) {
        WriteFile(p, settings);
        ASSERT_EQ(chmod(p.c_str(), 0666), 0);
        ASSERT_EQ(chown(p.c_str(), 4001, 4001), 0);
    };
    const std::vector<Case> cases = {
        {"another user's file, sticky folder", 01777, foreign,
         "settings file belongs to another user, defaults used\n", true},
        {"another user's file, open folder", 0777, foreign,
         "settings file belongs to another user, defaults used\n", true},
        {"fifo", 01777, [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
         "settings file is not a regular file, defaults used\n", false},
        {"folder", 01777, [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); },
         "settings file is not a regular file, defaults used\n", false},
        // one byte over is refused as any larger file is
        {"file one byte over the cap", 01777,
         [&](const std::string& p) {
             WriteFile(p, settings);
             ASSERT_EQ(truncate(p.c_str(), kReadCap + 1), 0);
         },
         "settings file too large, defaults used\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;
        TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), c.folder), 0);
        setenv("PLORIMAX_BIN_DIR", dir.path().c_str(), 1);
        const std::string path = dir.File("plorimax.conf");
        c.make(path);
        struct stat before;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        const std::string text = S_ISREG(before.st_mode) ? ReadFile(path) : "";  // a fifo would block
        g_stCore.iRCType = 56;
        g_stCore.iRCValue = 6144;
        g_stCore.iScaleType = 0;
        TraceCapture trace;
        GetCfgsFromFile();
        EXPECT_EQ(trace.Lines().size(), 2u);  // nothing but these two
        EXPECT_TRUE(trace.HasFrom("Corvelin.cpp", "GetCfgsFromFile", "file existed!\n"));
        EXPECT_TRUE(trace.HasFrom("about_config.cpp", "ConfigFileUsable", c.line));
        EXPECT_EQ(g_stCore.iRCType, 56);
        EXPECT_EQ(g_stCore.iRCValue, 6144);
        EXPECT_EQ(g_stCore.iScaleType, 0);
        // a later save fails and leaves the file as it was
        EXPECT_EQ(SaveEncRcModeToFile(55), -1);
        EXPECT_EQ(AddOrAltConfig(path.c_str(), "EncMode", "55"), -1);
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(ReadFile(path), text);
        }
        EXPECT_EQ(CountEntries(dir.path()), 1);
        unsetenv("PLORIMAX_BIN_DIR");
    }
}

// Reads are bounded: a file up to the cap is read whole, one byte more is not read at all.
TEST(AboutConfig, ReadsAreBounded) {
    TempDir dir;
    const std::string path = dir.File("plorimax.conf");
    const std::string tail = "EncMode=57\n";
    for (size_t size : {kReadCap, kReadCap + 1}) {
        SCOPED_TRACE(size);
        std::string text(size - tail.size(), '\n');
        text += tail;
        WriteFile(path, text);
        char value[64] = {0};
        const bool fits = size <= kReadCap;
        EXPECT_EQ(ReadConfig(path.c_str(), "EncMode", value), fits ? 1 : -1);
        EXPECT_STREQ(value, fits ? "57" : "");
        EXPECT_EQ(AddOrAltConfig(path.c_str(), "EncMode", "55"), fits ? 1 : -1);
        if (!fits) {
            EXPECT_EQ(ReadFile(path), text);
        }
    }
}

// The two setters save at once; an unchanged or out-of-range mode is ignored.
TEST(AboutConfig, SettersSaveTheirValue) {
    TempDir dir;
    setenv("PLORIMAX_BIN_DIR", dir.path().c_str(), 1);
    std::string path = dir.File("plorimax.conf");
    WriteFile(path, "EncMode=56\nViewScale=0\n");
    // the setters take the core's lock: give the block its locks as start-up would
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_stCore.channelMutex, &attr);
    pthread_mutex_init(&g_stCore.videoMutex, nullptr);
    pthread_mutex_init(&g_stCore.audioMutex, nullptr);
    g_stCore.stClientSocket.iSocket_ = -1;
    g_stCore.stClientSocket.enStatus_ = EN_SS_CLOSED;
    g_stCore.pVidRecord = nullptr;
    g_stCore.iVideoCasting = 0;
    g_stCore.iRCType = 56;
    g_stCore.iRCValue = 6144;
    g_stCore.iScaleType = 0;
    TraceCapture trace;
    const int modes[][3] = {{57, 57, 23}, {54, 57, 23}, {58, 57, 23}, {55, 55, 26}, {56, 56, 6144}};
    for (const auto& m : modes) {
        CorvelinSetEncMode(m[0]);
        EXPECT_EQ(CorvelinGetEncMode(), m[1]);
        EXPECT_EQ(g_stCore.iRCValue, m[2]);
        EXPECT_EQ(ReadFile(path), "EncMode=" + std::to_string(m[1]) + "\nViewScale=0\n");
    }
    EXPECT_TRUE(trace.HasFrom("Corvelin.cpp", "CorvelinSetEncMode", "video recorder is null\n"));
    EXPECT_TRUE(trace.Has("TcpSocketSendData failed."));
    CorvelinSetViewScale(3);
    EXPECT_EQ(CorvelinGetViewScale(), 3);
    EXPECT_EQ(ReadFile(path), "EncMode=56\nViewScale=3\n");
    trace.Clear();
    CorvelinSetViewScale(3);
    EXPECT_TRUE(trace.Has("CorvelinSetViewScale old scale type:3 new scale type:3"));
    pthread_mutex_destroy(&g_stCore.videoMutex);
    pthread_mutex_destroy(&g_stCore.audioMutex);
    pthread_mutex_destroy(&g_stCore.channelMutex);
    unsetenv("PLORIMAX_BIN_DIR");
}
