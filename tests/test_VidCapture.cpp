#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VidCapture.h"
#include "h264decode.h"
#include "proc_stats.h"
#include "timing.h"
#include "trace_capture.h"
#include "wait_until.h"
#include "xvfb_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

using TimedLine = TraceCapture::TimedLine;

// The lines that contain `text`, with their times.
std::vector<TimedLine> With(const std::vector<TimedLine>& lines, const std::string& text) {
    std::vector<TimedLine> out;
    for (auto& l : lines)
        if (l.text.find(text) != std::string::npos) out.push_back(l);
    return out;
}

double AverageGapMs(const std::vector<TimedLine>& lines) {
    if (lines.size() < 2) return 0;
    std::chrono::duration<double, std::milli> span = lines.back().at - lines.front().at;
    return span.count() / static_cast<double>(lines.size() - 1);
}

// A clock the test steers: real time advances only by the waits and the simulated work;
// the reading adds an offset that the test steps back and forth like a wall clock.
struct FakeTime {
    int64_t real = 1000000;
    int64_t offset = 0;
    static int64_t Read(void* ctx) {
        auto* t = static_cast<FakeTime*>(ctx);
        return t->real + t->offset;
    }
    static void Sleep(int32_t ms, void* ctx) { static_cast<FakeTime*>(ctx)->real += ms; }
};

TEST(VidCapturePace, WaitsFollowTheElapsedTime) {
    struct { int64_t elapsed; int32_t wait; } cases[] = {
        {0, 31}, {1, 30}, {5, 26}, {30, 1}, {31, 0}, {32, 0}, {500, 0},
        {-1, 31}, {-3600000, 31}, {INT64_MIN / 4, 31},  // a reading before the stamp
        {3600000, 0}, {INT64_MAX / 4, 0},
    };
    for (auto& c : cases) {
        FakeTime t;
        int64_t last = t.real;
        t.real += c.elapsed;
        int32_t wait = VidCapture_PaceStep(&last, FakeTime::Read, FakeTime::Sleep, &t);
        EXPECT_EQ(wait, c.wait) << "elapsed " << c.elapsed;
        EXPECT_EQ(last, t.real) << "stamped after the wait, elapsed " << c.elapsed;
    }
}

TEST(VidCapturePace, ClockStepsDoNotStretchThePace) {
    FakeTime t;
    int64_t last = FakeTime::Read(&t);
    std::vector<int64_t> attempts;  // real start times of the attempts
    for (int i = 0; i < 200; ++i) {
        if (i == 50) t.offset -= 3600 * 1000;      // stepped back an hour
        if (i == 90) t.offset -= 1;                // a small step back
        if (i == 120) t.offset += 3600 * 1000;     // stepped forward an hour
        if (i == 160) t.offset -= 86400LL * 1000 * 365 * 40;  // far back
        int32_t wait = VidCapture_PaceStep(&last, FakeTime::Read, FakeTime::Sleep, &t);
        ASSERT_GE(wait, 0) << "attempt " << i;
        ASSERT_LE(wait, 31) << "attempt " << i;
        attempts.push_back(t.real);
        t.real += 4 + i % 7;  // the grab itself
    }
    for (size_t i = 1; i < attempts.size(); ++i) {
        int64_t gap = attempts[i] - attempts[i - 1];
        int64_t work = 4 + (i - 1) % 7;
        if (i == 120) {
            EXPECT_EQ(gap, work) << "a forward step costs one early attempt";
        } else if (i == 90) {
            EXPECT_EQ(gap, 32) << "a 1 ms step back lengthens one wait by 1 ms";
        } else if (i == 50 || i == 160) {
            EXPECT_EQ(gap, 31 + work) << "a backward step waits 31 ms, not the step";
        } else {
            EXPECT_EQ(gap, 31) << "attempt " << i;
        }
    }
}

TEST(VidCapture, SlotSizes) {
    EXPECT_EQ(VidCapture_SlotSize(1920, 1080), 3110404);
    EXPECT_EQ(VidCapture_SlotSize(641, 479), 4 + 641 * 479 + 2 * 321 * 240);
    EXPECT_EQ(VidCapture_SlotSize(3840, 2160), 4 + 3840 * 2160 * 3 / 2);
    // 4 slots of a huge screen do not fit the pool's 32-bit size: refused, not wrapped.
    EXPECT_EQ(VidCapture_SlotSize(32767, 32767), -1);
    EXPECT_EQ(VidCapture_SlotSize(20000, 20000), -1);
    EXPECT_EQ(VidCapture_SlotSize(16384, 16384), 4 + 16384 * 16384 * 3 / 2);  // 4 slots still fit
    EXPECT_EQ(VidCapture_SlotSize(0, 1080), -1);
}

TEST(VidCapture, CreateWithoutDisplay) {
    ScopedDisplayEnv env(nullptr);
    TraceCapture log;
    EXPECT_EQ(VidCapture_Create(), nullptr);
    auto lines = log.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("get screen failed"), std::string::npos);
    EXPECT_EQ(lines[1].find("[VidCapture.cpp:VidCapture_Create]-"), 0u);
    EXPECT_EQ(TraceMessage(lines[1]), "xcb capture create failed");
    VidCapture_Destroy(nullptr);
}

TEST(VidCapture, FillsTheQueueAtThePaceThenReportsFull) {
    XvfbServer x;  // 1920 x 1080
    ASSERT_TRUE(x.ok()) << x.error();
    x.SetDisplayEnv();
    std::vector<uint32_t> pic = MakeTestPattern(1920, 1080, 5);
    ASSERT_TRUE(x.PutRootImage(pic.data(), 1920, 1080));
    std::vector<uint32_t> clear(16 * 16, 0);  // an invisible cursor: frames equal the picture
    ASSERT_TRUE(x.SetCursorImage(clear.data(), 16, 16, 0, 0));

    VidCapture* cap = VidCapture_Create();
    ASSERT_NE(cap, nullptr);
    ASSERT_NE(cap->pQueue, nullptr);
    EXPECT_EQ(cap->pQueue->iMaxElemNum, 4);
    EXPECT_EQ(cap->pQueue->iElemSize, 3110404);
    EXPECT_EQ(cap->pQueue->iTag, 0);
    EXPECT_EQ(cap->pPool->iQueueDataSize, 4 * 3110404);
    EXPECT_EQ(cap->pPool->iQueueNum, 1);

    TraceCapture log;
    Clock::time_point start = Clock::now();
    ASSERT_EQ(VidCapture_Start(cap), 0);
    // the thread names itself once it runs
    EXPECT_TRUE(WaitUntil([] { return CountThreadsNamed("video capture") == 1; }, TimeBound(10.0)));
    // Three frames fill the four slots; then each attempt finds the queue full.
    EXPECT_TRUE(log.WaitFor("The Queue is Full!", TimeBoundMs(20.0)));
    log.Clear();
    const int kAttempts = 12;  // about 400 ms of them, however long the machine takes
    EXPECT_TRUE(WaitUntil([&] { return log.Count("The Queue is Full!") >= kAttempts; }, TimeBound(20.0)));
    Clock::time_point stopAt = Clock::now();
    ASSERT_EQ(VidCapture_Stop(cap), 0);
    auto stopTook = Clock::now() - stopAt;
    EXPECT_LT(std::chrono::duration<double>(stopTook).count(), TimeBound(2.0))
        << "stop returns within about one pass";
    EXPECT_EQ(WaitThreadsNamedDownTo("video capture", 0), 0);

    auto full = With(log.TakeTimed(), "utpoolGetTailElemPtr():The Queue is Full!\n");
    ASSERT_GE(full.size(), static_cast<size_t>(kAttempts));
    // Attempts about 31 ms apart on average (a single gap may shrink when the machine is loaded;
    // without the pace they would come every 10 ms).
    EXPECT_GE(AverageGapMs(full), 25.0);
    // At most one attempt per 31 ms since the start.
    auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(full.back().at - start).count();
    EXPECT_LE(static_cast<long>(full.size()) + 3, ran / 31 + 1);

    // Three frames of the picture, each with its length.
    EXPECT_EQ(cap->pQueue->iReadIdx.load(), 0);
    EXPECT_EQ(cap->pQueue->iWriteIdx.load(), 3);
    const std::vector<uint8_t> plain = ScreenToI420(pic.data(), 1920, 1080).data;
    ASSERT_EQ(plain.size(), 3110400u);
    for (int i = 0; i < 3; ++i) {
        uint8_t* data = nullptr;
        ASSERT_EQ(utpoolGetData(cap->pQueue, &data), 3110400);
        EXPECT_EQ(memcmp(data, plain.data(), plain.size()), 0) << "frame " << i;
        ASSERT_EQ(utpoolReleaseData(cap->pQueue, data), 0);
    }
    VidCapture_Destroy(cap);
}

TEST(VidCapture, ConsumerGetsFramesAtThePace) {
    XvfbOptions opt;
    opt.width = 320;
    opt.height = 240;
    XvfbServer x(opt);
    ASSERT_TRUE(x.ok()) << x.error();
    x.SetDisplayEnv();
    VidCapture* cap = VidCapture_Create();
    ASSERT_NE(cap, nullptr);

    TraceCapture log;
    std::atomic<bool> stop{false};
    std::atomic<size_t> taken{0};
    std::vector<Clock::time_point> arrivals;
    Clock::duration longestGap{0};  // between two looks of the consumer at the queue
    int badLength = 0;
    Clock::time_point start = Clock::now();
    ASSERT_EQ(VidCapture_Start(cap), 0);
    std::thread consumer([&] {
        Clock::time_point look = start;
        while (!stop.load()) {
            Clock::time_point now = Clock::now();
            longestGap = std::max(longestGap, now - look);
            look = now;
            uint8_t* data = nullptr;
            int32_t len = utpoolGetData(cap->pQueue, &data);
            if (len <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            arrivals.push_back(Clock::now());
            badLength += len != 320 * 240 * 3 / 2;
            utpoolReleaseData(cap->pQueue, data);
            taken++;
        }
    });
    // frames keep coming: a loaded machine may take its time for them
    bool enough = WaitUntil([&] {
        return taken.load() >= 10 && Clock::now() - start >= std::chrono::milliseconds(700);
    });
    ASSERT_EQ(VidCapture_Stop(cap), 0);
    Clock::time_point end = Clock::now();
    stop = true;
    consumer.join();

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    EXPECT_TRUE(enough) << "frames keep coming";
    EXPECT_EQ(badLength, 0);
    EXPECT_LE(static_cast<long>(arrivals.size()), ms / 31 + 1) << "never faster than the pace";
    ASSERT_FALSE(arrivals.empty());
    EXPECT_GE(arrivals.front() - start, std::chrono::milliseconds(30)) << "the first pass waits";
    // The queue holds three frames: filling it takes more than three paces in which the
    // consumer looked at most four times. One that looked every few milliseconds never finds
    // it full (a loaded machine may keep it away longer, and then nothing is proven).
    if (longestGap < std::chrono::milliseconds(20)) {
        EXPECT_TRUE(With(log.TakeTimed(), "Full").empty()) << "a consumer keeps up";
    }
    VidCapture_Destroy(cap);
}

TEST(VidCapture, ServerGoneNothingIsQueued) {
    XvfbOptions opt;
    opt.width = 160;
    opt.height = 120;
    XvfbServer x(opt);
    ASSERT_TRUE(x.ok()) << x.error();
    x.SetDisplayEnv();
    VidCapture* cap = VidCapture_Create();
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(VidCapture_Stop(cap), 0) << "a capture never started has no thread to join";
    x.Kill();
    TraceCapture log;
    ASSERT_EQ(VidCapture_Start(cap), 0);
    ASSERT_EQ(VidCapture_Start(cap), 0) << "a second start keeps the one thread";
    const int kAttempts = 10;  // about 300 ms of them, however long the machine takes
    EXPECT_TRUE(WaitUntil([&] { return log.Count("video capture get image failed") >= kAttempts; },
                          TimeBound(20.0)));
    EXPECT_EQ(CountThreadsNamed("video capture"), 1) << "a second start keeps the one thread";
    ASSERT_EQ(VidCapture_Stop(cap), 0);
    auto failed = With(log.TakeTimed(), "video capture get image failed");
    ASSERT_GE(failed.size(), static_cast<size_t>(kAttempts));
    EXPECT_GE(AverageGapMs(failed), 25.0) << "one failed attempt about every 31 ms";
    EXPECT_EQ(cap->pQueue->iWriteIdx.load(), 0) << "a failed grab never commits";
    VidCapture_Destroy(cap);
}

}  // namespace
