// Files of the shared folder: whole-file replacement (content, mode, whose file it replaces,
// nothing left behind), the one reader (whose files, which kinds, how much), the creation of
// an empty file and the removal of a killed run's temporary files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "as_user.h"
#include "atomicfile.h"
#include "folder_files.h"

namespace {

struct stat Lstat(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plx-atomic-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/list.info";
        oldMask_ = umask(022);
    }
    void TearDown() override {
        umask(oldMask_);
        EXPECT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    }
    void Put(const std::string& path, const std::string& text, mode_t mode, uid_t owner) {
        unlink(path.c_str());
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    }
    std::string dir_, path_;
    mode_t oldMask_ = 0;
};

// The new file takes the mode of the user's own regular file it replaces, masked to 0644 (no
// other user may write it); anything else gives 0644 whatever the umask.
TEST_F(AtomicFile, ReplacesTheContentAndChoosesTheMode) {
    struct Case {
        mode_t umask;
        int oldMode;  // -1: no file before
        mode_t wantMode;
    };
    const Case cases[] = {
        {022, -1, 0644}, {077, -1, 0644}, {000, -1, 0644},
        {022, 0600, 0600}, {022, 0640, 0640}, {022, 0604, 0604},
        {077, 0644, 0644},   // the user's own choice stands, even against the umask
        {000, 0666, 0644},   // writable by others (an earlier version, umask 000): no longer
        {022, 0664, 0644}, {022, 0622, 0600},
        {000, 04755, 0644},  // set-id, sticky and execute bits never pass on
        {022, 06777, 0644}, {022, 01600, 0600}, {022, 0000, 0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " old " << c.oldMode);
        umask(c.umask);
        unlink(path_.c_str());
        if (c.oldMode >= 0) Put(path_, "old text", static_cast<mode_t>(c.oldMode), geteuid());
        const std::string text = "new text\n";
        ASSERT_EQ(AtomicFileWrite(path_.c_str(), text.data(), text.size()), 0);
        EXPECT_EQ(Slurp(path_), text);
        EXPECT_EQ(Lstat(path_).st_mode & 07777, c.wantMode);
        EXPECT_EQ(Names(dir_), std::vector<std::string>{"list.info"});  // no new file left
    }
    // an empty text gives an empty file
    ASSERT_EQ(AtomicFileWrite(path_.c_str(), "", 0), 0);
    EXPECT_EQ(Slurp(path_), "");
}

TEST_F(AtomicFile, FailuresLeaveNothingBehind) {
    // no folder: the new file cannot be made
    EXPECT_EQ(AtomicFileWrite((dir_ + "/no/such.info").c_str(), "x", 1), -1);
    // a folder in the file's place: the new file is made but cannot be put in place
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    EXPECT_EQ(AtomicFileWrite(path_.c_str(), "x", 1), -2);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"list.info"});
    EXPECT_TRUE(S_ISDIR(Lstat(path_).st_mode));
}

// Another user's entry: in a sticky folder it is never replaced (root included) and the write
// fails; in a folder without the sticky bit it is replaced by the writer's own 0644 file, its
// mode never copied.
TEST_F(AtomicFile, AnotherUsersFileIsReplacedOnlyWhereTheFolderAllowsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    struct Case {
        mode_t folder;
        bool replaced;
    };
    for (const Case& c : {Case{01777, false}, Case{0777, true}}) {
        SCOPED_TRACE(testing::Message() << "folder " << std::oct << c.folder);
        ASSERT_EQ(chmod(dir_.c_str(), c.folder), 0);
        Put(path_, "planted", 0666, kOtherUser);
        errno = 0;
        const int ret = AtomicFileWrite(path_.c_str(), "mine", 4);
        EXPECT_EQ(Names(dir_), std::vector<std::string>{"list.info"});
        struct stat st = Lstat(path_);
        if (c.replaced) {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(Slurp(path_), "mine");
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        } else {
            EXPECT_EQ(ret, -2);
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(Slurp(path_), "planted");
            EXPECT_EQ(st.st_uid, kOtherUser);
        }
    }

    // An unprivileged writer meets the same answers: refused in the sticky folder, its own
    // file only its own to write in the other.
    for (const Case& c : {Case{01777, false}, Case{0777, true}}) {
        SCOPED_TRACE(testing::Message() << "as a user, folder " << std::oct << c.folder);
        ASSERT_EQ(chmod(dir_.c_str(), c.folder), 0);
        Put(path_, "planted", 0666, kOtherUser);
        const std::string path = path_;
        const int ret = RunAsUser(kSecondUser, [&] {
            umask(0);
            return -AtomicFileWrite(path.c_str(), "mine", 4);
        });
        EXPECT_EQ(ret, c.replaced ? 0 : 2);
        EXPECT_EQ(Names(dir_), std::vector<std::string>{"list.info"});
        struct stat st = Lstat(path_);
        EXPECT_EQ(st.st_uid, c.replaced ? kSecondUser : kOtherUser);
        EXPECT_EQ(st.st_mode & 07777, c.replaced ? 0644u : 0666u);
    }
}

TEST_F(AtomicFile, ReadsOnlyTheUsersOwnRegularFilesWithinTheCap) {
    const std::string target = dir_ + "/target";
    std::ofstream(target) << "text";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        OwnFile want;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"missing", [](const std::string&) {}, OwnFile::Missing, ""},
        {"own file", [](const std::string& p) { std::ofstream(p) << "0123456789"; }, OwnFile::Read, "0123456789"},
        {"empty file", [](const std::string& p) { std::ofstream(p).flush(); }, OwnFile::Read, ""},
        {"exactly the cap", [](const std::string& p) { std::ofstream(p) << std::string(16, 'x'); }, OwnFile::Read,
         "xxxxxxxxxxxxxxxx"},
        {"one byte over the cap", [](const std::string& p) { std::ofstream(p) << std::string(17, 'x'); },
         OwnFile::TooLarge, ""},
        {"link to an own file", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
         OwnFile::NotRegular, ""},
        {"dangling link", [](const std::string& p) { ASSERT_EQ(symlink("/nonexistent", p.c_str()), 0); },
         OwnFile::NotRegular, ""},
        {"fifo (never waited on)", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
         OwnFile::NotRegular, ""},
        {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }, OwnFile::NotRegular, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/" + c.name;
        c.make(path);
        std::string text = "stale";
        EXPECT_EQ(ReadOwnFile(path.c_str(), 16, &text), c.want);
        if (c.want == OwnFile::Read) {
            EXPECT_EQ(text, c.text);
        }
    }
}

// The files root installs beside the user's: taken from root or the user only, and only as
// the user's own files are (a regular file within the cap, never a link, never waited on).
TEST_F(AtomicFile, ReaderTakesRootsFilesOnlyWhenAsked) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    const std::string target = dir_ + "/target";
    Put(target, "root's", 0644, 0);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        OwnFile wantUser, wantUserOrRoot;
    };
    const std::vector<Case> cases = {
        {"root's file", [&](const std::string& p) { Put(p, "0123456789", 0644, 0); }, OwnFile::Foreign,
         OwnFile::Read},
        {"the user's file", [&](const std::string& p) { Put(p, "0123456789", 0644, kSecondUser); }, OwnFile::Read,
         OwnFile::Read},
        {"another user's file", [&](const std::string& p) { Put(p, "0123456789", 0644, kOtherUser); },
         OwnFile::Foreign, OwnFile::Foreign},
        {"root's file over the cap", [&](const std::string& p) { Put(p, std::string(17, 'x'), 0644, 0); },
         OwnFile::Foreign, OwnFile::TooLarge},
        {"link to root's file", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
         OwnFile::NotRegular, OwnFile::NotRegular},
        {"root's fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, OwnFile::NotRegular,
         OwnFile::NotRegular},
        {"another user's fifo",
         [](const std::string& p) {
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
             ASSERT_EQ(lchown(p.c_str(), kOtherUser, kOtherUser), 0);
         },
         OwnFile::NotRegular, OwnFile::NotRegular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/" + c.name;
        c.make(path);
        // read by an unprivileged user, so that root's files are another owner's
        const int got = RunAsUser(kSecondUser, [&] {
            std::string user, either;
            const OwnFile u = ReadOwnFile(path.c_str(), 16, &user, FileOwners::User);
            const OwnFile e = ReadOwnFile(path.c_str(), 16, &either, FileOwners::UserOrRoot);
            if (e == OwnFile::Read && either != "0123456789") return 251;
            if (e != OwnFile::Read && !either.empty()) return 250;
            return static_cast<int>(u) * 16 + static_cast<int>(e);
        });
        EXPECT_EQ(got, static_cast<int>(c.wantUser) * 16 + static_cast<int>(c.wantUserOrRoot));
    }
}

// Whose file it is decides before whether it can be opened: another user's unreadable file is
// another user's file; the user's own unreadable file is a read error.
TEST_F(AtomicFile, ReaderTellsAnotherUsersFileFromAReadError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    struct Case {
        uid_t owner;
        mode_t mode;
        OwnFile want;
        int err;
    };
    const Case cases[] = {
        {kOtherUser, 0644, OwnFile::Foreign, 0},
        {kOtherUser, 0600, OwnFile::Foreign, 0},
        {kSecondUser, 0000, OwnFile::Error, EACCES},
        {kSecondUser, 0600, OwnFile::Read, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "owner " << c.owner << " mode " << std::oct << c.mode);
        Put(path_, "{}", c.mode, c.owner);
        const std::string path = path_;
        const int got = RunAsUser(kSecondUser, [&] {
            std::string text;
            const OwnFile r = ReadOwnFile(path.c_str(), 1024, &text);
            return static_cast<int>(r) * 16 + (r == OwnFile::Error && errno == EACCES ? 1 : 0);
        });
        EXPECT_EQ(got, static_cast<int>(c.want) * 16 + (c.err == EACCES ? 1 : 0));
    }
    // root reads nobody's file but its own either
    Put(path_, "{}", 0644, kOtherUser);
    std::string text;
    EXPECT_EQ(ReadOwnFile(path_.c_str(), 1024, &text), OwnFile::Foreign);
}

TEST_F(AtomicFile, CreatesAnEmptyFile0644WhateverTheUmask) {
    for (mode_t mask : {000, 022, 077}) {
        SCOPED_TRACE(mask);
        umask(mask);
        unlink(path_.c_str());
        ASSERT_EQ(CreateOwnFile(path_.c_str()), 0);
        EXPECT_EQ(Lstat(path_).st_mode & 07777, 0644u);
        EXPECT_EQ(Slurp(path_), "");
    }
    std::ofstream(path_) << "kept";
    EXPECT_EQ(CreateOwnFile(path_.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Slurp(path_), "kept");
    // a dangling link is not created through
    const std::string link = dir_ + "/link.info";
    ASSERT_EQ(symlink((dir_ + "/made").c_str(), link.c_str()), 0);
    EXPECT_EQ(CreateOwnFile(link.c_str()), -1);
    EXPECT_NE(access((dir_ + "/made").c_str(), F_OK), 0);
}

TEST(AtomicFileNames, TemporaryNamePattern) {
    struct Case {
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"list.info.tmp.0123456789abcdef", true},
        {"list.info.tmp.ffffffffffffffff", true},
        {"list.info.tmp.0123456789ABCDEF", false},
        {"list.info.tmp.0123456789abcde", false},
        {"list.info.tmp.0123456789abcdef0", false},
        {"list.info.tmp.0123456789abcdeg", false},
        {"list.info.tmp.1234.0", false},
        {"list.infx.tmp.0123456789abcdef", false},
        {"xlist.info.tmp.0123456789abcdef", false},
        {"list.info", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsTempNameOf(c.name, "list.info"), c.match) << c.name;
}

// Only the user's own regular files of the writer's pattern go; everything else stays.
TEST_F(AtomicFile, RemovesOnlyTheUsersOwnTemporaryFiles) {
    const std::string a = "list.info.tmp.0123456789abcdef";
    const std::string b = "other.conf.tmp.fedcba9876543210";
    std::vector<std::string> kept = {"list.info", "list.info.tmp.1234.0", "list.info.tmp.0123456789ABCDEF",
                                     "unrelated.tmp.0123456789abcdef", "list.info.tmp.000000000000000l",
                                     "list.info.tmp.1111111111111111", "list.info.tmp.2222222222222222",
                                     "list.info.tmp.3333333333333333"};
    for (const std::string& n : {a, b, kept[0], kept[1], kept[2], kept[3], kept[4]})
        std::ofstream(dir_ + "/" + n) << "x";
    ASSERT_EQ(symlink((dir_ + "/list.info").c_str(), (dir_ + "/" + kept[5]).c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/" + kept[6]).c_str(), 0700), 0);
    std::ofstream(dir_ + "/" + kept[7]) << "x";
    if (geteuid() == 0) {
        ASSERT_EQ(chown((dir_ + "/" + kept[7]).c_str(), kOtherUser, kOtherUser), 0);
    } else {
        kept.pop_back();
        unlink((dir_ + "/list.info.tmp.3333333333333333").c_str());
    }
    const char* const files[] = {"list.info", "other.conf", nullptr};
    EXPECT_EQ(RemoveOwnTempFiles(dir_.c_str(), files), 2);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Names(dir_), kept);
    EXPECT_EQ(RemoveOwnTempFiles((dir_ + "/missing").c_str(), files), 0);
}

}  // namespace
