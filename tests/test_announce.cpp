// The stand-in receiver's mDNS announcement, found by the sender's own search. The whole test
// process lives in a network namespace of its own (NETNS): the announcements stay on its `lo`,
// which also carries an ordinary address for the receivers (the search leaves loopback out).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSearch.h"
#include "folder_files.h"
#include "receiver.h"
#include "wait_until.h"

namespace {

// Global in scope, so avahi publishes it for the interface instead of 127.0.0.1.
const char* const kReceiverIp = "10.251.0.1";

class ReceiverAnnounce : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        system((std::string("ip addr add ") + kReceiverIp + "/32 dev lo >/dev/null 2>&1").c_str());
    }
};

struct Found {
    std::string name, address;
};

// Searches a few times (an announcer that has just spoken may hold back its first answer);
// every record found by the last search.
std::vector<Found> SearchFor(size_t want, int attempts = 4) {
    std::vector<Found> found;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CastDevice* list = nullptr;
        int n = DeviceSearchByAavahi(&list);
        found.clear();
        for (int k = 0; k < n; ++k) found.push_back({list[k].name, list[k].ipaddress});
        if (n > 0) free(list);
        if (found.size() == want) break;
    }
    return found;
}

TEST_F(ReceiverAnnounce, SearchFindsTheReceiverUnderItsName) {
    struct Case {
        const char* bind;
        const char* name;
    };
    // an explicit address, and the interface addresses avahi publishes itself
    for (const Case& c : {Case{kReceiverIp, "Stand-in receiver"}, Case{"0.0.0.0", "客厅 receiver"}}) {
        SCOPED_TRACE(c.bind);
        ReceiverOptions opt;
        opt.bindAddress = c.bind;
        opt.controlPort = 0;
        opt.audioPort = 0;
        opt.announceName = c.name;
        StandInReceiver rx(opt);
        ASSERT_TRUE(rx.Start());
        std::vector<Found> found = SearchFor(1);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].name, c.name);
        EXPECT_EQ(found[0].address, kReceiverIp);
        rx.Stop();
        // the announcement goes with the receiver
        EXPECT_TRUE(SearchFor(0, 1).empty());
    }
}

TEST_F(ReceiverAnnounce, TwoReceiversGiveTwoRecords) {
    ReceiverOptions a, b;
    a.bindAddress = b.bindAddress = kReceiverIp;
    a.controlPort = b.controlPort = 0;
    a.audioPort = b.audioPort = 0;
    a.announceName = "Receiver A";
    b.announceName = "Receiver B";
    StandInReceiver ra(a), rb(b);
    ASSERT_TRUE(ra.Start());
    ASSERT_TRUE(rb.Start());
    std::vector<Found> found = SearchFor(2);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NE(found[0].name, found[1].name);
    for (const Found& f : found) EXPECT_TRUE(f.name == "Receiver A" || f.name == "Receiver B") << f.name;
}

// The program's --announce option: the receiver run as its own process is found as well.
TEST_F(ReceiverAnnounce, ProgramOptionAnnounces) {
    char log[] = "/tmp/plx-announce-XXXXXX";
    const int logFd = mkstemp(log);
    ASSERT_GE(logFd, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(logFd, STDERR_FILENO);
        execl(TEST_RECEIVER_PROGRAM, "test_receiver", "--bind", kReceiverIp, "--control-port", "0", "--audio-port", "0",
              "--announce", "Program receiver", "--seconds", "30", "--output", "/dev/null",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(logFd);
    // It names its ports once its receiver has started, and the start returns only when the
    // announcement is established: search from then on, as for a receiver of this process.
    const bool started = WaitUntil(
        [&] { return Slurp(log).find("test_receiver: control ") != std::string::npos; },
        TimeBound(30.0), 20);
    std::vector<Found> found;
    if (started) found = SearchFor(1);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    fputs(Slurp(log).c_str(), stderr);
    unlink(log);
    ASSERT_TRUE(started) << "the receiver program did not start";
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "Program receiver");
    EXPECT_EQ(found[0].address, kReceiverIp);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
