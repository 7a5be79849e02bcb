// Whole-file replacement: content, the mode of the file replaced, and nothing left behind on
// success or failure.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "atomicfile.h"

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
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
    std::string dir_, path_;
    mode_t oldMask_ = 0;
};

// The new file takes the mode of the file it replaces; a file that was not there gets the
// default of a new file (0666 less the umask).
TEST_F(AtomicFile, ReplacesTheContentAndKeepsTheMode) {
    struct Case {
        int oldMode;  // -1: no file before
        unsigned wantMode;
    };
    const Case cases[] = {{-1, 0644}, {0600, 0600}, {0640, 0640}, {0604, 0604}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oldMode);
        unlink(path_.c_str());
        if (c.oldMode >= 0) {
            std::ofstream(path_) << "old text";
            ASSERT_EQ(chmod(path_.c_str(), static_cast<mode_t>(c.oldMode)), 0);
        }
        const std::string text = "new text\n";
        ASSERT_EQ(AtomicFileWrite(path_.c_str(), text.data(), text.size()), 0);
        EXPECT_EQ(Slurp(path_), text);
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.wantMode);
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
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
