#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "trace.h"
#include "trace_capture.h"

namespace {
void Collect(const char* text, void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(text);
}

const std::string kCountHead = "[trace.cpp:PrintRepeatCount]-";

// The lines of the output that contain `marker` (count lines name their line, so they match).
std::vector<std::string> LinesWith(const std::string& text, const std::string& marker) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        if (line.find(marker) != std::string::npos) out.push_back(line);
        at = end;
    }
    return out;
}

// The count of a count line about `line`; -1 when it is none.
long long CountOf(const std::string& countLine, const std::string& line) {
    if (countLine.compare(0, kCountHead.size(), kCountHead) != 0) return -1;
    const std::string mid = ": message repeated ";
    size_t m = countLine.find(mid);
    if (m == std::string::npos) return -1;
    size_t times = countLine.find(" times: ", m);
    if (times == std::string::npos || countLine.substr(times + 8) != line) return -1;
    return atoll(countLine.c_str() + m + mid.size());
}

std::string Tagged(int line, const std::string& message) {
    return "[test_trace.cpp:TestBody]-" + std::to_string(line) + ": " + message;
}

}  // namespace

TEST(Trace, TagCarriesBaseNameFunctionAndLine) {
    std::vector<std::string> lines;
    TraceSetHook(Collect, &lines);
    int line = __LINE__ + 1;
    TRACE("value %d\n", 42);
    TracePlain("plain %s\n", "text");
    TraceSetHook(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[test_trace.cpp:TestBody]-" + std::to_string(line) + ": value 42\n");
    EXPECT_EQ(lines[1], "plain text\n");
}

TEST(Trace, LongMessagesAreNotCut) {
    std::vector<std::string> lines;
    TraceSetHook(Collect, &lines);
    std::string big(5000, 'x');
    TRACE("%s|\n", big.c_str());
    TraceSetHook(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(big + "|\n"), std::string::npos);
}

// The first is printed, the rest counted in one line that comes before the next other line;
// the hook still sees every line. A cycle of lines collapses line by line.
TEST(Trace, RepeatsBecomeOneCountBeforeTheNextLine) {
    std::vector<std::string> hooked;
    TraceSetHook(Collect, &hooked);
    StdoutFile out;
    const int lineA = __LINE__ + 2;
    for (int i = 0; i < 1000; ++i) {
        TRACE("collapse one\n");
    }
    TracePlain("collapse one ends\n");
    const int lineB = __LINE__ + 3;
    const int lineC = __LINE__ + 3;
    for (int i = 0; i < 500; ++i) {
        TRACE("collapse cycle b\n");
        TRACE("collapse cycle c\n");
    }
    TracePlain("collapse cycle ends\n");
    // a line without a break: its count still stands on a line of its own
    for (int i = 0; i < 3; ++i) TracePlain("collapse unbroken");
    TracePlain("\ncollapse unbroken ends\n");
    // single repeats come out as they were, in their order
    for (const char* l : {"collapse once x\n", "collapse once y\n", "collapse once y\n",
                          "collapse once x\n", "collapse once ends\n"}) {
        TracePlain("%s", l);
    }
    std::string text = out.Text();
    out.Restore();
    TraceSetHook(nullptr, nullptr);

    EXPECT_EQ(hooked.size(), 1000u + 1 + 1000 + 1 + 3 + 1 + 5);
    const std::string a = Tagged(lineA, "collapse one\n");
    const std::string b = Tagged(lineB, "collapse cycle b\n");
    const std::string c = Tagged(lineC, "collapse cycle c\n");
    std::vector<std::string> got = LinesWith(text, "collapse ");
    ASSERT_EQ(got.size(), 16u) << text;
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(CountOf(got[1], a), 999) << got[1];
    EXPECT_EQ(got[2], "collapse one ends\n");
    EXPECT_EQ(got[3], b);
    EXPECT_EQ(got[4], c);
    EXPECT_EQ(CountOf(got[5], b), 499) << got[5];
    EXPECT_EQ(CountOf(got[6], c), 499) << got[6];
    EXPECT_EQ(got[7], "collapse cycle ends\n");
    EXPECT_EQ(got[8], "collapse unbroken\n");
    EXPECT_EQ(CountOf(got[9], "collapse unbroken\n"), 2) << got[9];
    EXPECT_EQ(got[10], "collapse unbroken ends\n");
    EXPECT_NE(text.find("collapse unbroken\n" + kCountHead), std::string::npos) << text;
    EXPECT_EQ(std::vector<std::string>(got.begin() + 11, got.end()),
              (std::vector<std::string>{"collapse once x\n", "collapse once y\n",
                                        "collapse once y\n", "collapse once x\n",
                                        "collapse once ends\n"}));
}

// While repeats go on a count goes out every second; when they stop, the last count follows
// about a second later without any further line. A repeat after a quiet second is printed.
TEST(Trace, CountsEverySecondAndAfterTheLastRepeat) {
    StdoutFile out;
    const auto t0 = std::chrono::steady_clock::now();
    int total = 0;
    const int line = __LINE__ + 2;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(2600)) {
        TRACE("steady repeat\n");
        ++total;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string a = Tagged(line, "steady repeat\n");
    long long counted = 0;
    std::vector<std::string> got;
    for (int i = 0; i < 100; ++i) {  // the flusher's count: about a second after the last
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        got = LinesWith(out.Text(), "steady repeat");
        counted = 0;
        for (size_t k = 1; k < got.size(); ++k) {
            counted += got[k] == a ? 1 : std::max(0LL, CountOf(got[k], a));  // a single one as is
        }
        if (counted == total - 1) break;
    }
    out.Restore();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(counted, total - 1);
    EXPECT_GE(got.size(), 3u);  // at about 1 s, 2 s and after the end
    for (size_t k = 1; k < got.size(); ++k) {
        EXPECT_TRUE(got[k] == a || CountOf(got[k], a) > 1) << got[k];
    }

    StdoutFile again;
    const int quietLine = __LINE__ + 3;
    for (int i = 0; i < 2; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        TRACE("after a quiet second\n");
    }
    TracePlain("after a quiet second ends\n");
    std::vector<std::string> quiet = LinesWith(again.Text(), "after a quiet second");
    again.Restore();
    const std::string q = Tagged(quietLine, "after a quiet second\n");
    EXPECT_EQ(quiet, (std::vector<std::string>{q, q, "after a quiet second ends\n"}));
}

// Lines from several threads: every repeat is either printed or counted, and each output line
// is whole.
TEST(Trace, RepeatsFromThreadsAreAllAccountedFor) {
    std::vector<std::string> hooked;
    TraceSetHook(Collect, &hooked);
    StdoutFile out;
    const int kThreads = 4;
    const int kEach = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                TracePlain("threaded own %d\n", t);
                TracePlain("threaded shared\n");
            }
        });
    }
    for (auto& th : threads) th.join();
    TracePlain("threaded ends\n");
    std::string text = out.Text();
    out.Restore();
    TraceSetHook(nullptr, nullptr);
    EXPECT_EQ(hooked.size(), size_t(kThreads) * kEach * 2 + 1);

    std::map<std::string, long long> seen;
    for (const std::string& l : LinesWith(text, "threaded ")) {
        if (l.compare(0, kCountHead.size(), kCountHead) == 0) {
            std::string named = l.substr(l.find(" times: ") + 8);
            long long n = CountOf(l, named);
            ASSERT_GT(n, 0) << l;
            seen[named] += n;
        } else {
            seen[l] += 1;
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen["threaded own " + std::to_string(t) + "\n"], kEach) << t;
    }
    EXPECT_EQ(seen["threaded shared\n"], kThreads * kEach);
    EXPECT_EQ(seen["threaded ends\n"], 1);
    EXPECT_EQ(seen.size(), size_t(kThreads) + 2);
}

// A normal exit writes the counts still owed (here in a child of fork, which starts no flusher,
// also when the parent has not traced yet).
TEST(Trace, ExitWritesTheCountStillOwed) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        for (int i = 0; i < 5; ++i) TracePlain("owed at exit\n");
        exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> got = LinesWith(text, "owed at exit");
    ASSERT_EQ(got.size(), 2u) << text;
    EXPECT_EQ(got[0], "owed at exit\n");
    EXPECT_EQ(CountOf(got[1], "owed at exit\n"), 4);
}
