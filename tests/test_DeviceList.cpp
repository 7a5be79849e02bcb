// The receiver-list file, always in a temporary PLORIMAX_BIN_DIR.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "DeviceList.h"
#include "as_user.h"
#include "atomicfile.h"
#include "folder_files.h"
#include "trace.h"
#include "trace_capture.h"

namespace {

CastDevice Dev(const char* name, const char* ip) {
    CastDevice d;
    memset(&d, 0, sizeof d);
    memcpy(d.name, name, strnlen(name, sizeof d.name - 1));
    memcpy(d.ipaddress, ip, strnlen(ip, sizeof d.ipaddress - 1));
    return d;
}

const char kEmptyList[] = "{\n\t\"Dev_Num\":\t0\n}";
const char kTwoList[] =
    "{\n\t\"Dev_Num\":\t2,\n\t\"Devices\":\t[{\n"
    "\t\t\t\"name\":\t\"Büro \\\"TV\\\"\",\n\t\t\t\"ipaddress\":\t\"192.168.1.20\"\n"
    "\t\t}, {\n"
    "\t\t\t\"name\":\t\"TALVO\",\n\t\t\t\"ipaddress\":\t\"10.0.0.2\"\n"
    "\t\t}]\n}";

class DeviceListTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plx_devlist_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("PLORIMAX_BIN_DIR", dir_.c_str(), 1);
        path_ = dir_ + "/hostname.info";
        bad_ = path_ + ".bad";
    }
    void TearDown() override {
        // Leave the module as a fresh start finds it (no unread file pending).
        CorvelinSaveIPCastList(nullptr, 0, 1);
        EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
        unsetenv("PLORIMAX_BIN_DIR");
    }
    void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

    // Reads through the core entry; the records come back as a vector.
    int Get(std::vector<CastDevice>* out) {
        CastDevice sentinel;
        CastDevice* list = &sentinel;
        int n = CorvelinGetIPCastList(&list);
        out->clear();
        if (n > 0) {
            out->assign(list, list + n);
            free(list);
        } else {
            EXPECT_EQ(list, &sentinel);
        }
        return n;
    }

    std::string dir_, path_, bad_;
    TraceCapture trace_;
};

TEST_F(DeviceListTest, FirstStartCreatesTheEmptyList) {
    std::vector<CastDevice> devs;
    EXPECT_EQ(Get(&devs), 0);
    EXPECT_EQ(Slurp(path_), kEmptyList);
    EXPECT_NE(access(bad_.c_str(), F_OK), 0);  // an empty file is nothing to keep
    EXPECT_TRUE(trace_.Has("device list file path:" + path_ + "\n"));
}

TEST_F(DeviceListTest, SaveWritesTheExactTextAndReadsBack) {
    const std::vector<CastDevice> two = {Dev("Büro \"TV\"", "192.168.1.20"), Dev("TALVO", "10.0.0.2")};
    ASSERT_EQ(CorvelinSaveIPCastList(two.data(), 2), 0);
    EXPECT_EQ(Slurp(path_), kTwoList);
    EXPECT_TRUE(trace_.Has(" write device infomation to file success."));
    std::vector<CastDevice> back;
    ASSERT_EQ(Get(&back), 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(memcmp(&back[i], &two[i], sizeof(CastDevice)), 0) << i;

    EXPECT_EQ(CorvelinSaveIPCastList(nullptr, 0), 0);
    EXPECT_EQ(Slurp(path_), kEmptyList);
    EXPECT_TRUE(trace_.Has("file existed!"));
    EXPECT_EQ(Get(&back), 0);
}

// A save replaces the file but keeps the mode the user gave it.
TEST_F(DeviceListTest, SaveKeepsTheFileMode) {
    std::vector<CastDevice> devs;
    EXPECT_EQ(Get(&devs), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    const std::vector<CastDevice> one = {Dev("TALVO", "10.0.0.2")};
    ASSERT_EQ(CorvelinSaveIPCastList(one.data(), 1), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Get(&devs), 1);
}

// `head` followed by empty records up to `total`.
std::vector<CastDevice> Padded(std::vector<CastDevice> head, size_t total) {
    head.resize(total, Dev("", ""));
    return head;
}

TEST_F(DeviceListTest, ReadCases) {
    const std::string longName(300, 'n');
    struct Case {
        const char* name;
        std::string file;
        int n;
        std::vector<CastDevice> want;
    };
    const std::string five =
        R"({"Dev_Num":3,"Devices":[{"name":"a","ipaddress":"1.1.1.1"},{"name":"b","ipaddress":"2.2.2.2"},)"
        R"({"name":"c","ipaddress":"3.3.3.3"},{"name":"d","ipaddress":"4.4.4.4"},{"name":"e"}]})";
    const std::vector<Case> cases = {
        {"Dev_Num 3 and five receivers: the first three", five, 3,
         {Dev("a", "1.1.1.1"), Dev("b", "2.2.2.2"), Dev("c", "3.3.3.3")}},
        {"Dev_Num 3 and one receiver: the missing two come back empty",
         R"({"Dev_Num":3,"Devices":[{"name":"a"}]})", 3, {Dev("a", ""), Dev("", ""), Dev("", "")}},
        {"Dev_Num 1024 still pads", R"({"Dev_Num":1024,"Devices":[{"name":"a"}]})", 1024, Padded({Dev("a", "")}, 1024)},
        {"Dev_Num 1025 is capped by what is there", R"({"Dev_Num":1025,"Devices":[{"name":"a"}]})", 1, {Dev("a", "")}},
        {"huge Dev_Num", R"({"Dev_Num":2147483647,"Devices":[{"name":"a"},{"name":"b"}]})", 2,
         {Dev("a", ""), Dev("b", "")}},
        {"Dev_Num that wraps in 4 + 272 n", R"({"Dev_Num":15790321,"Devices":[{"name":"a"}]})", 1, {Dev("a", "")}},
        {"Devices missing", R"({"Dev_Num":2})", 2, {Dev("", ""), Dev("", "")}},
        {"Dev_Num 0 with receivers", R"({"Dev_Num":0,"Devices":[{"name":"a"}]})", 0, {}},
        {"negative Dev_Num", R"({"Dev_Num":-4,"Devices":[{"name":"a"}]})", 0, {}},
        {"Dev_Num null", R"({"Dev_Num":null,"Devices":[{"name":"a"}]})", 0, {}},
        {"keys in other letter case", R"({"dev_num":1,"DEVICES":[{"NAME":"x","IpAddress":"9.9.9.9"}]})", 1,
         {Dev("x", "9.9.9.9")}},
        {"null fields and a non-object element", R"({"Dev_Num":2,"Devices":[{"name":null,"ipaddress":"1.2.3.4"},5]})",
         2, {Dev("", "1.2.3.4"), Dev("", "")}},
        {"long texts are cut", R"({"Dev_Num":1,"Devices":[{"name":")" + longName + R"(","ipaddress":"255.255.255.2555"}]})",
         1, {Dev(longName.substr(0, 255).c_str(), "255.255.255.255")}},
        {"Devices as an object with members", R"({"Dev_Num":1,"Devices":{"x":{"name":"o"}}})", 1, {Dev("o", "")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Put(c.file);
        std::vector<CastDevice> got;
        ASSERT_EQ(Get(&got), c.n);
        for (int i = 0; i < c.n; ++i) EXPECT_EQ(memcmp(&got[i], &c.want[i], sizeof(CastDevice)), 0) << i;
        EXPECT_EQ(Slurp(path_), c.file);  // a readable file is left as it is
    }
}

// A file that is not a receiver list is kept as hostname.info.bad and replaced by the empty list.
TEST_F(DeviceListTest, DamagedFileIsKeptBesideTheEmptyList) {
    for (const std::string& damaged : {std::string("not json {"), std::string(R"({"Dev_Num":"3"})"),
                                      std::string("{"), std::string(100 * 1024, '[')}) {
        SCOPED_TRACE(damaged.substr(0, 20));
        Put(damaged);
        std::vector<CastDevice> got;
        EXPECT_EQ(Get(&got), 0);
        EXPECT_EQ(Slurp(path_), kEmptyList);
        EXPECT_EQ(Slurp(bad_), damaged);
        EXPECT_TRUE(trace_.Has(" JsonFile2Obj failed, file not exist or file content not json."));
        // The save at exit may now write: the receivers are safe in the kept file.
        EXPECT_EQ(CorvelinSaveIPCastList(nullptr, 0), 0);
    }
}

// A file whose receivers cannot be read is not wiped by the save at exit of an unchanged list.
TEST_F(DeviceListTest, UnreadFileIsNotReplacedUnlessAsked) {
    const std::string unread = R"({"Dev_Num":1,"Devices":"oops"})";
    Put(unread);
    std::vector<CastDevice> got;
    EXPECT_EQ(Get(&got), -1);
    EXPECT_TRUE(trace_.Has("read devices from file failed!"));
    EXPECT_TRUE(trace_.Has("get device list failed"));
    EXPECT_EQ(Slurp(path_), unread);

    EXPECT_EQ(CorvelinSaveIPCastList(nullptr, 0), -1);
    EXPECT_TRUE(trace_.Has("save device list failed"));
    EXPECT_EQ(Slurp(path_), unread);

    // The user changed the list: the save goes through and the unread file is kept.
    const CastDevice one = Dev("New", "10.1.1.1");
    EXPECT_EQ(CorvelinSaveIPCastList(&one, 1, 1), 0);
    EXPECT_EQ(Slurp(bad_), unread);
    ASSERT_EQ(Get(&got), 1);
    EXPECT_STREQ(got[0].name, "New");
    EXPECT_EQ(CorvelinSaveIPCastList(nullptr, 0), 0);  // read again: ordinary saves work
}

TEST_F(DeviceListTest, LinksAndOtherFilesAreNeverFollowed) {
    const std::string target = dir_ + "/elsewhere";
    std::ofstream(target) << R"({"Dev_Num":1,"Devices":[{"name":"secret"}]})";
    const std::string before = Slurp(target);
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);

    // a link reads as no receivers and is left as it is
    std::vector<CastDevice> got;
    EXPECT_EQ(Get(&got), 0);
    EXPECT_TRUE(trace_.Has("device list file is not a regular file, not read\n"));
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(lstat(bad_.c_str(), &st), 0);
    EXPECT_EQ(Slurp(target), before);

    // The user's own link is replaced by a save, not written through.
    const CastDevice one = Dev("A", "1.2.3.4");
    EXPECT_EQ(CorvelinSaveIPCastList(&one, 1), 0);
    EXPECT_EQ(Slurp(target), before);
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A fifo or a folder at the path neither blocks the read nor is read or put aside.
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "folder");
        ASSERT_EQ(system(("rm -rf " + path_).c_str()), 0);
        ASSERT_EQ(fifo ? mkfifo(path_.c_str(), 0666) : mkdir(path_.c_str(), 0777), 0);
        EXPECT_EQ(Get(&got), 0);
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_EQ(fifo, S_ISFIFO(st.st_mode));
        EXPECT_NE(lstat(bad_.c_str(), &st), 0);
    }
}

// Another user's list is no list of ours: it shows no receivers (one line) and is never put
// aside; where the folder protects it (sticky) no save replaces it and the save fails, in a
// folder without that protection the save puts the user's own file in its place.
TEST_F(DeviceListTest, AnotherUsersListIsNeitherShownNorTouched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    const CastDevice one = Dev("Mine", "10.1.1.1");
    for (mode_t folder : {01777, 0777}) {
        SCOPED_TRACE(testing::Message() << "folder " << std::oct << folder);
        ASSERT_EQ(chmod(dir_.c_str(), folder), 0);
        unlink(path_.c_str());
        Put(kTwoList);
        ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
        ASSERT_EQ(chown(path_.c_str(), kOtherUser, kOtherUser), 0);
        struct stat before;
        ASSERT_EQ(stat(path_.c_str(), &before), 0);
        trace_.Clear();
        std::vector<CastDevice> got;
        EXPECT_EQ(Get(&got), 0);
        EXPECT_EQ(trace_.Count("device list file belongs to another user, not read\n"), 1);
        EXPECT_FALSE(trace_.Has(" JsonFile2Obj failed"));
        for (int replaceUnread : {0, 1}) {
            const int ret = CorvelinSaveIPCastList(&one, 1, replaceUnread);
            struct stat now;
            ASSERT_EQ(stat(path_.c_str(), &now), 0);
            EXPECT_NE(access(bad_.c_str(), F_OK), 0);
            if (folder & S_ISVTX) {
                EXPECT_EQ(ret, -1);
                EXPECT_TRUE(trace_.Has("save device list failed"));
                EXPECT_EQ(now.st_ino, before.st_ino);
                EXPECT_EQ(now.st_uid, kOtherUser);
                EXPECT_EQ(Slurp(path_), kTwoList);
            } else {
                EXPECT_EQ(ret, 0);
                EXPECT_EQ(now.st_uid, geteuid());
                EXPECT_EQ(now.st_mode & 07777, 0644u);
            }
        }
    }
}

// A list that could not be read (too large, no permission, no file handles) is not a damaged
// list: it is kept where it is and the save of the unchanged list leaves it alone.
TEST_F(DeviceListTest, ReadErrorsKeepTheFile) {
    std::vector<CastDevice> got;
    // 50 MB: not read at all
    Put(kTwoList);
    ASSERT_EQ(truncate(path_.c_str(), 50 << 20), 0);
    EXPECT_EQ(Get(&got), -1);
    EXPECT_TRUE(trace_.Has("device list file too large, kept unchanged\n"));
    EXPECT_TRUE(trace_.Has("get device list failed"));
    EXPECT_EQ(CorvelinSaveIPCastList(nullptr, 0), -1);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 50 << 20);
    EXPECT_NE(access(bad_.c_str(), F_OK), 0);

    // no file handles left
    Put(kTwoList);
    trace_.Clear();
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe);  // the next descriptor is out of reach
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int n = Get(&got);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(trace_.Has("failed to read device list file: Too many open files\n"));
    EXPECT_EQ(CorvelinSaveIPCastList(nullptr, 0), -1);
    EXPECT_EQ(Slurp(path_), kTwoList);
    EXPECT_NE(access(bad_.c_str(), F_OK), 0);

    // no permission: the user's own file that the user cannot read
    if (geteuid() != 0) return;
    Put(kTwoList);
    ASSERT_EQ(chmod(path_.c_str(), 0), 0);
    ASSERT_EQ(chown(path_.c_str(), kSecondUser, kSecondUser), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    const int answers = RunAsUser(kSecondUser, [] {
        CastDevice* list = nullptr;
        const int read = CorvelinGetIPCastList(&list);
        const int saved = CorvelinSaveIPCastList(nullptr, 0);
        return (read == -1 ? 0 : 1) | (saved == -1 ? 0 : 2);
    });
    EXPECT_EQ(answers, 0);
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    ASSERT_EQ(chown(path_.c_str(), 0, 0), 0);  // the fixture's last save may put it aside
    EXPECT_EQ(Slurp(path_), kTwoList);
    EXPECT_NE(access(bad_.c_str(), F_OK), 0);
}

// The longest list the writer writes (every byte of every field escaped) reads back whole;
// a longer one is refused and the file stays as it was.
TEST_F(DeviceListTest, LongestListReadsBack) {
    std::vector<CastDevice> all(DEVICE_LIST_MAX);
    for (CastDevice& d : all) {
        memset(d.name, 1, sizeof d.name - 1);
        memset(d.ipaddress, 1, sizeof d.ipaddress - 1);
    }
    ASSERT_EQ(CorvelinSaveIPCastList(all.data(), DEVICE_LIST_MAX), 0);
    std::vector<CastDevice> got;
    ASSERT_EQ(Get(&got), DEVICE_LIST_MAX);
    EXPECT_EQ(memcmp(got.data(), all.data(), all.size() * sizeof(CastDevice)), 0);

    const std::string before = Slurp(path_);
    all.push_back(all.back());
    EXPECT_EQ(CorvelinSaveIPCastList(all.data(), DEVICE_LIST_MAX + 1), -1);
    EXPECT_TRUE(trace_.Has(" save device infomation to file failed."));
    EXPECT_EQ(Slurp(path_), before);
}

TEST_F(DeviceListTest, MissingFolderFailsBothWays) {
    setenv("PLORIMAX_BIN_DIR", (dir_ + "/missing").c_str(), 1);
    std::vector<CastDevice> got;
    EXPECT_EQ(Get(&got), -1);
    EXPECT_TRUE(trace_.Has("create file failed"));
    const CastDevice one = Dev("A", "1.2.3.4");
    EXPECT_EQ(CorvelinSaveIPCastList(&one, 1), -1);
    setenv("PLORIMAX_BIN_DIR", dir_.c_str(), 1);
}

// A child saves in a loop and is killed at some moment: the file is always one whole list.
TEST_F(DeviceListTest, KillDuringSaveLeavesTheOldOrTheNewFile) {
    const std::vector<CastDevice> two = {Dev("Büro \"TV\"", "192.168.1.20"), Dev("TALVO", "10.0.0.2")};
    ASSERT_EQ(CorvelinSaveIPCastList(two.data(), 2), 0);
    for (int round = 0; round < 12; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TraceSetHook(nullptr, nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            for (;;) {
                CorvelinSaveIPCastList(nullptr, 0);
                CorvelinSaveIPCastList(two.data(), 2);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string text = Slurp(path_);
        EXPECT_TRUE(text == kEmptyList || text == kTwoList) << "round " << round << ": " << text;
    }
    // what the killed saves left are the writer's temporary files, and they go
    std::vector<std::string> left = Names(dir_);
    for (const std::string& n : left) {
        EXPECT_TRUE(n == "hostname.info" || IsTempNameOf(n.c_str(), "hostname.info")) << n;
    }
    const char* const files[] = {"hostname.info", nullptr};
    EXPECT_EQ(RemoveOwnTempFiles(dir_.c_str(), files), static_cast<int>(left.size()) - 1);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"hostname.info"});
}

}  // namespace
