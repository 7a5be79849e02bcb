#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "timing.h"
#include "trace.h"
#include "trace_capture.h"
#include "wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

void Collect(const char* text, void* ctx) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(text);
}

// The place of a line: its tag, or the whole text of an untagged line.
std::string PlaceOf(const std::string& line) {
    return line[0] == '[' ? line.substr(0, line.find(": ") + 2) : line;
}

// Lines the hook saw per place; any thread.
struct PerPlace {
    std::mutex m;
    std::map<std::string, long long> lines;
    static void Hook(const char* text, void* ctx) {
        auto* self = static_cast<PerPlace*>(ctx);
        std::string t(text);
        std::lock_guard<std::mutex> lock(self->m);
        self->lines[PlaceOf(t)]++;
    }
};

const std::string kCountHead = "[trace.cpp:PrintLeftOut]-";

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// The lines of the output that contain `marker` (count lines show their last line, so they
// match).
std::vector<std::string> LinesWith(const std::string& text, const std::string& marker) {
    std::vector<std::string> out;
    for (const std::string& line : SplitLines(text))
        if (line.find(marker) != std::string::npos) out.push_back(line);
    return out;
}

// The count of a count line, with the last left-out line it shows in *last; -1 when it is
// none.
long long CountOf(const std::string& countLine, std::string* last = nullptr) {
    if (countLine.compare(0, kCountHead.size(), kCountHead) != 0) return -1;
    size_t colon = countLine.find(": ");
    const std::string mid = " lines left out, the last: ";
    size_t m = countLine.find(mid);
    if (colon == std::string::npos || m == std::string::npos) return -1;
    if (last) *last = countLine.substr(m + mid.size());
    return atoll(countLine.c_str() + colon + 2);
}

bool IsCount(const std::string& line) { return CountOf(line) > 0; }

// Lines of the output per place: each printed line counts one, each count line its count
// (for the place of the line it shows).
std::map<std::string, long long> Accounted(const std::string& text, const std::string& marker) {
    std::map<std::string, long long> seen;
    for (const std::string& l : LinesWith(text, marker)) {
        std::string last;
        long long n = CountOf(l, &last);
        const std::string& line = n > 0 ? last : l;
        seen[PlaceOf(line)] += n > 0 ? n : 1;
    }
    return seen;
}

std::string Tag(int line, const char* func = "TestBody") {
    return std::string("[test_trace.cpp:") + func + "]-" + std::to_string(line) + ": ";
}

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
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

// A place that floods prints its first 10 lines of each second; a count line ends each second
// in which lines were left out, while the flood goes on and about a second after it stopped,
// without any further line. Every line is either printed or counted, and the hook sees all.
TEST(Trace, PlaceOverItsBudgetIsCutAndCountedEverySecond) {
    std::vector<std::string> hooked;
    TraceSetHook(Collect, &hooked);
    StdoutFile out;
    const auto t0 = Clock::now();
    std::vector<double> countTimes;  // when each count line was first seen
    auto seeCounts = [&] {
        std::vector<std::string> got = LinesWith(out.Text(), kCountHead);
        while (countTimes.size() < got.size()) countTimes.push_back(Since(t0));
    };
    int total = 0;
    // two and a half seconds, and on until two counts came while it floods (a loaded machine
    // may keep this thread from looking in time)
    const int line = __LINE__ + 2;
    while ((Since(t0) < 2.5 || countTimes.size() < 2) && Since(t0) < TimeBound(10.0)) {
        TRACE("budget flood %d\n", total);
        if (++total % 5 == 0) seeCounts();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double floodEnd = Since(t0);
    const std::string tag = Tag(line);
    auto accounted = [&] { return Accounted(out.Text(), "budget flood")[tag]; };
    EXPECT_TRUE(WaitUntil([&] {
        seeCounts();
        return accounted() == total;
    }, TimeBound(10.0), 20));
    const double allCounted = Since(t0);
    std::vector<std::string> got = LinesWith(out.Text(), "budget flood");
    out.Restore();
    TraceSetHook(nullptr, nullptr);

    EXPECT_EQ(hooked.size(), static_cast<size_t>(total));
    EXPECT_EQ(accounted(), total);
    ASSERT_GT(got.size(), 11u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], tag + "budget flood " + std::to_string(i) + "\n");
    EXPECT_GT(CountOf(got[10]), 0) << got[10];
    // at most 10 printed lines between two counts (11 when a single one left out came as it is)
    int run = 0;
    for (const std::string& l : got) {
        run = IsCount(l) ? 0 : run + 1;
        EXPECT_LE(run, 11) << l;
    }
    // counts at about 1 s and 2 s while the flood goes on (never before the place's second
    // ended); the last about a second after it (the flusher's wait, not the next line's: none
    // comes)
    ASSERT_GE(countTimes.size(), 2u);
    EXPECT_LT(countTimes[1], floodEnd);
    EXPECT_GE(countTimes[0], 0.9);
    EXPECT_LT(countTimes[0], TimeBound(2.5));
    EXPECT_LT(allCounted - floodEnd, TimeBound(3.0));
}

// A count line stands on a line of its own, also after a line without a break, and shows no
// more than the start of a long line; a single line left out comes as it is, late.
TEST(Trace, LeftOutLinesAreCountedOnALineOfTheirOwn) {
    StdoutFile out;
    const std::string big(5000, 'x');
    const int longLine = __LINE__ + 1;
    for (int i = 0; i < 12; ++i) TRACE("budget long %s\n", big.c_str());
    const int single = __LINE__ + 1;
    for (int i = 0; i < 11; ++i) TRACE("budget single %d\n", i);
    for (int i = 0; i < 13; ++i) TracePlain("budget unbroken");
    EXPECT_TRUE(WaitUntil([&] { return LinesWith(out.Text(), kCountHead).size() == 2; }, TimeBound(10.0), 20));
    std::string text = out.Text();
    out.Restore();
    std::vector<std::string> got = LinesWith(text, "budget single");
    ASSERT_EQ(got.size(), 11u) << text;
    for (int i = 0; i < 11; ++i) EXPECT_EQ(got[i], Tag(single) + "budget single " + std::to_string(i) + "\n");
    std::string unbroken;
    for (int i = 0; i < 10; ++i) unbroken += "budget unbroken";
    EXPECT_NE(text.find(unbroken + "\n" + kCountHead), std::string::npos) << text;
    EXPECT_EQ(LinesWith(text, "budget long").size(), 11u);
    std::vector<std::string> counts = LinesWith(text, kCountHead);
    ASSERT_EQ(counts.size(), 2u) << text;
    std::string last;
    EXPECT_EQ(CountOf(counts[0], &last), 2);
    EXPECT_EQ(last.compare(0, Tag(longLine).size() + 15, Tag(longLine) + "budget long xxx"), 0) << last;
    EXPECT_LT(counts[0].size(), 300u);
    EXPECT_EQ(CountOf(counts[1], &last), 3);
    EXPECT_EQ(last, "budget unbroken\n");
}

// While other places flood from several threads, a place that traces less than once a second,
// and one that traces about 7 times a second, lose nothing; every flooding place prints at most
// 10 lines a second and accounts for all of its lines.
TEST(Trace, QuietPlacesLoseNothingWhileOthersFlood) {
    PerPlace hooked;
    TraceSetHook(PerPlace::Hook, &hooked);
    StdoutFile out;
    const auto t0 = Clock::now();
    const double kFloodS = 3.5;
    static const char* const kFuncs[] = {"flood0", "flood1", "flood2", "flood3", "flood4",
                                         "flood5", "flood6", "flood7", "flood8", "flood9"};
    // 30 rounds of a thread give each of the ten places 30 lines of it
    const int kRounds = 30;
    std::atomic<bool> flooding{true};
    std::atomic<int> rounds[4] = {};
    std::vector<std::thread> threads;
    const int floodLine = __LINE__ + 6;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; flooding; ++i) {
                const char* func = kFuncs[(t * 7 + i) % 10];
                for (int k = 0; k < 10; ++k) {
                    TRACE_IN(func, "quiet flood %d %d\n", t, i);
                }
                rounds[t] = i + 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    int rare = 0, steady = 0;
    auto nextRare = t0;
    // the flood lasts its time, and on until the rare place traced three times and every
    // flooding place had far more lines than its budget, however slow the machine
    auto enough = [&] {
        for (const auto& r : rounds)
            if (r < kRounds) return false;
        return rare >= 3;
    };
    const int rareLine = __LINE__ + 7;
    const int steadyLine = __LINE__ + 3;
    while ((Since(t0) < kFloodS || !enough()) && Since(t0) < TimeBound(30.0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        TRACE("quiet steady %d\n", steady++);
        if (Clock::now() >= nextRare) {
            nextRare = Clock::now() + std::chrono::milliseconds(1100);
            TRACE("quiet rare %d\n", rare++);
        }
    }
    flooding = false;
    for (auto& th : threads) th.join();
    const double floodS = Since(t0);
    std::map<std::string, long long> traced;
    {
        std::lock_guard<std::mutex> lock(hooked.m);
        traced = hooked.lines;
    }
    auto allAccounted = [&] {
        std::map<std::string, long long> a = Accounted(out.Text(), "quiet flood");
        if (a.size() != 10) return false;
        for (auto& kv : a)
            if (traced[kv.first] != kv.second) return false;
        return true;
    };
    EXPECT_TRUE(WaitUntil(allAccounted, TimeBound(10.0), 50));
    std::string text = out.Text();
    out.Restore();
    TraceSetHook(nullptr, nullptr);

    std::vector<std::string> rareGot = LinesWith(text, "quiet rare");
    ASSERT_EQ(rareGot.size(), static_cast<size_t>(rare));
    for (int i = 0; i < rare; ++i) EXPECT_EQ(rareGot[i], Tag(rareLine) + "quiet rare " + std::to_string(i) + "\n");
    std::vector<std::string> steadyGot = LinesWith(text, "quiet steady");
    ASSERT_EQ(steadyGot.size(), static_cast<size_t>(steady));
    for (int i = 0; i < steady; ++i)
        EXPECT_EQ(steadyGot[i], Tag(steadyLine) + "quiet steady " + std::to_string(i) + "\n");
    EXPECT_GE(rare, 3);

    std::map<std::string, long long> got = Accounted(text, "quiet flood");
    ASSERT_EQ(got.size(), 10u);
    for (const char* func : kFuncs) {
        const std::string tag = Tag(floodLine, func);
        EXPECT_EQ(got[tag], traced[tag]) << tag;
        EXPECT_GT(traced[tag], 100) << tag;  // it flooded
        long long printed = 0;
        for (const std::string& l : LinesWith(text, tag)) printed += l.compare(0, tag.size(), tag) == 0;
        EXPECT_LE(printed, 10 * (static_cast<long long>(floodS) + 2)) << tag;
    }
}

// Many places at once: each prints its own 10 lines, however many others trace. Places beyond
// the table's 1024 share one budget while it is full, so the output stays bounded all the same.
// A place makes room once its second has ended with nothing owed: here no sooner than two
// seconds after its first line (it owes lines until its count goes out, a second after that
// line). How many places beyond the table find room follows from when the places traced.
TEST(Trace, ManyPlacesAtOnceEachKeepTheirBudget) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // earlier places quiet
    const int kPlaces = 1200, kEach = 20;
    std::vector<std::string> funcs;
    for (int p = 0; p < kPlaces; ++p) funcs.push_back("many" + std::to_string(p));
    std::vector<Clock::time_point> began(kPlaces + 1);  // each place's first line; the end
    PerPlace hooked;
    TraceSetHook(PerPlace::Hook, &hooked);
    StdoutFile out;
    const auto t0 = Clock::now();
    const int line = __LINE__ + 3;
    for (int p = 0; p < kPlaces; ++p) {
        began[p] = Clock::now();
        for (int i = 0; i < kEach; ++i) TRACE_IN(funcs[p].c_str(), "many places %d\n", i);
    }
    began[kPlaces] = Clock::now();
    const double tracedS = Since(t0);
    auto total = [&] {
        long long n = 0;
        for (const std::string& l : LinesWith(out.Text(), "many places")) n += IsCount(l) ? CountOf(l) : 1;
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return total() == kPlaces * kEach; }, TimeBound(10.0), 50));
    std::string text = out.Text();
    out.Restore();
    TraceSetHook(nullptr, nullptr);

    long long hookedLines = 0;
    for (auto& kv : hooked.lines) hookedLines += kv.second;
    EXPECT_EQ(hookedLines, kPlaces * kEach);
    std::map<std::string, int> printed;
    for (const std::string& l : LinesWith(text, "many places"))
        if (!IsCount(l)) printed[l.substr(0, l.find(": ") + 2)]++;
    for (int p = 0; p < 1000; ++p) EXPECT_GE(printed[Tag(line, funcs[p].c_str())], 10) << p;
    // The places beyond (past the table and the few places earlier tests left in it): the
    // shared budget's 10 lines a second, and the budgets of those that found room; at most as
    // many as there were places two seconds old when the last one traced.
    int room = 0, beyond = 0;
    double longest = 0;  // the longest time one place of them took, in seconds
    for (int p = 0; p < kPlaces; ++p) room += began[kPlaces] - began[p] >= std::chrono::seconds(2);
    for (int p = 1100; p < kPlaces; ++p) {
        beyond += printed[Tag(line, funcs[p].c_str())];
        longest = std::max(longest, std::chrono::duration<double>(began[p + 1] - began[p]).count());
    }
    const int ownBudget = 10 * (static_cast<int>(longest) + 1);
    EXPECT_LE(beyond, 10 * (static_cast<int>(tracedS) + 2) + ownBudget * std::min(room, kPlaces - 1100))
        << "traced in " << tracedS << " s, " << room << " places two seconds old";
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // room for later places
}

// Lines from several threads, of a place each and of one place they share: every line is
// either printed or counted, and each output line is whole.
TEST(Trace, LinesFromThreadsAreAllAccountedFor) {
    std::vector<std::string> hooked;
    TraceSetHook(Collect, &hooked);
    StdoutFile out;
    static const char* const kFuncs[] = {"own0", "own1", "own2", "own3"};
    const int kEach = 3000;
    std::vector<std::thread> threads;
    const int ownLine = __LINE__ + 4;
    for (const char* func : kFuncs) {
        threads.emplace_back([func] {
            for (int i = 0; i < kEach; ++i) {
                TRACE_IN(func, "threaded own %d\n", i);
                TracePlain("threaded shared %d\n", i);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::map<std::string, long long> want;
    for (const char* func : kFuncs) want[Tag(ownLine, func)] = kEach;
    // untagged lines count under their own text: the shared place's under its count lines' last
    auto got = [&] {
        std::map<std::string, long long> a = Accounted(out.Text(), "threaded ");
        long long shared = 0;
        for (auto it = a.begin(); it != a.end();) {
            if (it->first.compare(0, 16, "threaded shared ") != 0) {
                ++it;
                continue;
            }
            shared += it->second;
            it = a.erase(it);
        }
        a["shared"] = shared;
        return a;
    };
    want["shared"] = 4 * kEach;
    EXPECT_TRUE(WaitUntil([&] { return got() == want; }, TimeBound(10.0), 20));
    std::string text = out.Text();
    out.Restore();
    TraceSetHook(nullptr, nullptr);
    EXPECT_EQ(hooked.size(), size_t(4) * kEach * 2);
    EXPECT_EQ(got(), want);
    for (const std::string& l : LinesWith(text, "threaded ")) {
        std::string last;
        const std::string& line = CountOf(l, &last) > 0 ? last : l;
        const size_t at = line.find("threaded ");
        EXPECT_TRUE((at == 0 || (line[0] == '[' && at == line.find(": ") + 2)) &&
                    line.find("threaded ", at + 1) == std::string::npos && line.back() == '\n')
            << l;
    }
}

// A child of fork() starts no thread (not even when the parent had not traced before the fork):
// its counts come before the place's next line and at its normal exit.
TEST(Trace, ChildOfForkStartsNoThreadAndCountsAtItsNextLineAndExit) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        const int threads = CountThreads();
        for (int i = 0; i < 11; ++i) TracePlain("owed next %d\n", i);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        TracePlain("owed next %d\n", 11);
        for (int i = 0; i < 15; ++i) TracePlain("owed at exit\n");
        const int after = CountThreads();
        if (after != threads) TracePlain("child threads %d, then %d\n", threads, after);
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
    EXPECT_EQ(text.find("child threads"), std::string::npos) << text;
    std::vector<std::string> next = LinesWith(text, "owed next");
    ASSERT_EQ(next.size(), 12u) << text;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(next[i], "owed next " + std::to_string(i) + "\n");
    EXPECT_EQ(next[10], "owed next 10\n");  // the single line left out, as it is
    EXPECT_EQ(next[11], "owed next 11\n");
    std::vector<std::string> exitLines = LinesWith(text, "owed at exit");
    ASSERT_EQ(exitLines.size(), 11u) << text;
    EXPECT_EQ(CountOf(exitLines[10]), 5) << exitLines[10];
}
