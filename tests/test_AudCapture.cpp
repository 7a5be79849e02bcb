// Audio capture: the chunking and statistics steps with stand-ins, the whole capture against
// a private PulseAudio server.
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/pulseaudio.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudCapture.h"
#include "proc_stats.h"
#include "pulse_fixture.h"
#include "timing.h"
#include "trace.h"
#include "trace_capture.h"
#include "wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the callback received (a plain callback has no user data: module-wide).
struct Received {
    std::mutex m;
    std::vector<uint8_t> pcm;
    std::vector<int32_t> lens;
    std::vector<Clock::time_point> times;
};
Received* gReceived = nullptr;

void Collect(uint8_t* data, int32_t len) {
    std::lock_guard<std::mutex> lock(gReceived->m);
    gReceived->pcm.insert(gReceived->pcm.end(), data, data + len);
    gReceived->lens.push_back(len);
    gReceived->times.push_back(Clock::now());
}

// ---- the chunking step, with a stand-in read ----

struct Script {
    std::vector<int32_t> results;  // what each read returns
    size_t next = 0;
    uint8_t counter = 0;           // the bytes read are 0, 1, 2, ... (mod 256)
    std::vector<uint32_t> spaces;  // the space each read was offered
};
Script* gScript = nullptr;

int32_t ScriptRead(AudCapture*, uint8_t* dst, uint32_t space) {
    gScript->spaces.push_back(space);
    int32_t n = gScript->results.at(gScript->next++);
    for (int32_t i = 0; i < n; ++i) dst[i] = gScript->counter++;
    return n;
}

std::unique_ptr<AudCapture> ChunkHandle(AudCaptureCallback callback) {
    auto h = std::make_unique<AudCapture>();
    h->iBufferSize = AUD_BUFFER_BYTES;
    h->pfnCallback = callback;
    return h;
}

struct ChunkCase {
    const char* name;
    std::vector<int32_t> reads;
    std::vector<int32_t> chunksAfter;  // per read
    std::vector<int32_t> leftAfter;    // bytes in the buffer after each read
};

TEST(AudCaptureChunks, TableOfReads) {
    const ChunkCase cases[] = {
        {"8820 twice", {8820, 8820}, {4, 5}, {1140, 360}},
        {"1919 then 1", {1919, 1}, {0, 1}, {1919, 0}},
        {"1920", {1920}, {1, 0}, {0}},
        {"1920 x 3", {1920 * 3}, {3}, {0}},
        {"1920 x 7", {1920 * 7}, {7}, {0}},
        {"nothing", {0}, {0}, {0}},
        {"dead", {-1}, {0}, {0}},
        {"max after a remainder", {1919, 16384 - 1919}, {0, 8}, {1919, 16384 - 8 * 1920}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Received got;
        gReceived = &got;
        Script script;
        script.results = c.reads;
        gScript = &script;
        auto h = ChunkHandle(Collect);
        int32_t total = 0;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            int32_t chunks = -7;
            EXPECT_EQ(AudCapture_ReadPass(h.get(), ScriptRead, &chunks), c.reads[i]);
            EXPECT_EQ(chunks, c.chunksAfter[i]) << "read " << i;
            EXPECT_EQ(h->iBufferLen, c.leftAfter[i]) << "read " << i;
            total += std::max(c.reads[i], 0);
        }
        // The space offered is what the remainder leaves free.
        for (size_t i = 0; i < script.spaces.size(); ++i)
            EXPECT_EQ(script.spaces[i], 16384u - (i ? c.leftAfter[i - 1] : 0)) << "read " << i;
        // Every chunk is 1920 bytes and the chunks plus the remainder are the bytes read,
        // in order.
        for (int32_t len : got.lens) EXPECT_EQ(len, 1920);
        std::vector<uint8_t> joined = got.pcm;
        joined.insert(joined.end(), h->buffer, h->buffer + h->iBufferLen);
        ASSERT_EQ(joined.size(), static_cast<size_t>(total));
        for (size_t i = 0; i < joined.size(); ++i)
            ASSERT_EQ(joined[i], static_cast<uint8_t>(i)) << "byte " << i;
        gReceived = nullptr;
        gScript = nullptr;
    }
}

TEST(AudCaptureChunks, WithoutCallbackSoundIsDroppedUncounted) {
    Script script;
    script.results = {8820, 8820};
    gScript = &script;
    auto h = ChunkHandle(nullptr);
    int32_t chunks = -1;
    EXPECT_EQ(AudCapture_ReadPass(h.get(), ScriptRead, &chunks), 8820);
    EXPECT_EQ(chunks, 0);
    EXPECT_EQ(h->iBufferLen, 1140);
    EXPECT_EQ(AudCapture_ReadPass(h.get(), ScriptRead, &chunks), 8820);
    EXPECT_EQ(chunks, 0);
    EXPECT_EQ(h->iBufferLen, 360);
    gScript = nullptr;
}

// ---- the statistics line ----

timespec At(int64_t ms) {
    return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
}

TEST(AudCaptureStats, LineEveryFiveSecondsOfTheMonotonicClock) {
    TraceCapture trace;
    AudCaptureStats s{};
    // Far beyond 32-bit milliseconds: the interval is figured in 64 bits.
    const int64_t t0 = 3000000000000LL;
    timespec t = At(t0);
    EXPECT_EQ(AudCapture_StatsTick(&s, &t), 0);  // the first tick only starts the window
    AudCapture_StatsAdd(&s, 10);
    t = At(t0 + 4999);
    EXPECT_EQ(AudCapture_StatsTick(&s, &t), 0);
    t = At(t0 + 5000);
    EXPECT_EQ(AudCapture_StatsTick(&s, &t), 1);
    // Just under 5000 ms counted from microseconds: no line yet.
    t = timespec{static_cast<time_t>((t0 + 5000) / 1000 + 4), 999999999};
    EXPECT_EQ(AudCapture_StatsTick(&s, &t), 0);
    t = At(t0 + 10000);
    EXPECT_EQ(AudCapture_StatsTick(&s, &t), 1);
    // A gap of 30 days prints the longest time the line can show.
    AudCapture_StatsAdd(&s, 1);
    t = At(t0 + 10000 + 30LL * 24 * 3600 * 1000);
    EXPECT_EQ(AudCapture_StatsTick(&s, &t), 1);

    auto lines = trace.Matching("audio stream last 5 seconds");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[AudCapture.cpp:AudCaptureThread]-"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(": audio stream last 5 seconds size:150(kbps) total size:150(kbps) "
                            "lTimeLen:5000 iCount:10.\n"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("size:0(kbps) total size:150(kbps) lTimeLen:5000 iCount:0.\n"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("size:15(kbps) total size:165(kbps) lTimeLen:2147483647 iCount:1.\n"),
              std::string::npos)
        << lines[2];
}

// ---- the whole capture against a real server ----

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(pulse.Start(&why)) << why;
        ASSERT_GE(pulse.LoadNullSink("cast"), 0);
        gReceived = &got;
    }
    void TearDown() override {
        if (handle) {
            AudCapture_Stop(handle);
            AudCapture_Close(handle);
        }
        gReceived = nullptr;
    }
    size_t Chunks() {
        std::lock_guard<std::mutex> lock(got.m);
        return got.lens.size();
    }
    bool WaitChunks(size_t n, int timeoutMs) {
        return WaitUntil([&] { return Chunks() >= n; }, TimeBound(timeoutMs / 1000.0));
    }
    void OpenAndStart(const char* source) {
        handle = AudCapture_Open(source, Collect);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(AudCapture_Start(handle), 0);
    }
    int64_t StopMs() {
        auto t = Clock::now();
        EXPECT_EQ(AudCapture_Stop(handle), 0);
        return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
    }

    PulseFixture pulse;
    Received got;
    AudCapture* handle = nullptr;
};

// Chunks a second at the sound rate (44100 frames of 4 bytes).
constexpr double kChunksPerSecond = 44100.0 * 4 / AUD_CHUNK_BYTES;

// The pace of the chunks: the median of the rates over every `window` consecutive chunks. A
// late start hands the first reads a backlog at once, and a loaded machine may hold chunks back
// and hand them on together: that skews the windows around it, not the median of a run several
// times as long.
double MedianRate(const std::vector<Clock::time_point>& times, size_t window) {
    std::vector<double> rates;
    for (size_t i = 0; i + window < times.size(); ++i) {
        const double s = std::chrono::duration<double>(times[i + window] - times[i]).count();
        rates.push_back(s > 0 ? window / s : HUGE_VAL);
    }
    if (rates.empty()) return 0;
    std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
    return rates[rates.size() / 2];
}

int16_t Left(const std::vector<uint8_t>& pcm, size_t frame) {
    int16_t v;
    memcpy(&v, &pcm[frame * 4], 2);
    return v;
}
int16_t Right(const std::vector<uint8_t>& pcm, size_t frame) {
    int16_t v;
    memcpy(&v, &pcm[frame * 4 + 2], 2);
    return v;
}

TEST_F(Capture, SineArrivesWholeInChunksAtTheSoundRate) {
    ASSERT_TRUE(pulse.StartSilenceFeeder("cast"));
    char* source = nullptr;
    ASSERT_EQ(AudCapture_GetDefaultDevice(&source), 0);
    ASSERT_NE(source, nullptr);
    std::string sourceName(source);
    free(source);
    EXPECT_EQ(sourceName, "cast.monitor");
    OpenAndStart(sourceName.c_str());
    ASSERT_TRUE(WaitChunks(1, 5000));

    const int frames = 44100;  // one second at half of full scale
    const int amplitude = 16384;
    ASSERT_TRUE(pulse.Play("cast", SinePcm(1000.0, amplitude, frames)));
    ASSERT_TRUE(pulse.WaitPlayers(TimeBoundMs(10.0)));
    // A loaded machine may deliver the sound well after the player ended: wait until the
    // capture holds as much as the sound and 100 ms more, counted from its first sample, and
    // chunks of two and a half seconds in all (for the pace).
    const size_t runChunks = static_cast<size_t>(2.5 * kChunksPerSecond);
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(got.m);
        size_t n = got.pcm.size() / 4, first = 0;
        while (first < n && Left(got.pcm, first) == 0) ++first;
        return got.lens.size() >= runChunks && first < n &&
               n - first >= static_cast<size_t>(frames + 4410);
    }));
    StopMs();

    std::lock_guard<std::mutex> lock(got.m);
    for (int32_t len : got.lens) ASSERT_EQ(len, 1920);
    // About 91.9 chunks a second over half-second stretches of the run (half or double that
    // pace is far outside).
    ASSERT_GE(got.lens.size(), runChunks);
    const double rate = MedianRate(got.times, static_cast<size_t>(kChunksPerSecond / 2));
    EXPECT_GT(rate, 70.0);
    EXPECT_LT(rate, 115.0);

    const std::vector<uint8_t>& pcm = got.pcm;
    size_t n = pcm.size() / 4;
    size_t first = 0, last = n;
    while (first < n && Left(pcm, first) == 0) ++first;
    while (last > first && Left(pcm, last - 1) == 0) --last;
    ASSERT_LT(first, n) << "the sine never arrived";
    size_t region = last - first;
    // The server may leave out the first milliseconds of a stream that joins a running sink;
    // nothing else may be missing.
    EXPECT_GE(region, static_cast<size_t>(frames - 4410));
    EXPECT_LE(region, static_cast<size_t>(frames));
    size_t crossings = 0, zeroRun = 0, longestZeroRun = 0;
    double sumSquares = 0;
    int peak = 0;
    for (size_t i = first; i < last; ++i) {
        int16_t l = Left(pcm, i);
        ASSERT_EQ(Right(pcm, i), l) << "frame " << i;
        zeroRun = l == 0 ? zeroRun + 1 : 0;
        longestZeroRun = std::max(longestZeroRun, zeroRun);
        if (i > first && (Left(pcm, i - 1) < 0) != (l < 0)) ++crossings;
        sumSquares += static_cast<double>(l) * l;
        peak = std::max(peak, std::abs(static_cast<int>(l)));
    }
    EXPECT_LT(longestZeroRun, 480u) << "a gap inside the sound";
    double hz = crossings / 2.0 / (region / 44100.0);
    EXPECT_NEAR(hz, 1000.0, 10.0);
    double rms = std::sqrt(sumSquares / region);
    EXPECT_NEAR(rms, amplitude / std::sqrt(2.0), amplitude * 0.05);
    EXPECT_LE(peak, amplitude + 1);
}

TEST_F(Capture, SilenceArrivesAsZeroChunks) {
    ASSERT_TRUE(pulse.StartSilenceFeeder("cast"));
    OpenAndStart("cast.monitor");
    ASSERT_TRUE(WaitChunks(30, 5000));
    StopMs();
    std::lock_guard<std::mutex> lock(got.m);
    for (int32_t len : got.lens) EXPECT_EQ(len, 1920);
    EXPECT_TRUE(std::all_of(got.pcm.begin(), got.pcm.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(Capture, UnknownSourceFailsTheOpenWithTheServersError) {
    TraceCapture trace;
    EXPECT_EQ(AudCapture_Open("no_such_source", Collect), nullptr);
    auto lines = trace.Matching("pulse_read_header failed: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[AudCapture.cpp:AudCapture_Open]-"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(": pulse_read_header failed: " + std::to_string(PA_ERR_NOENTITY) + "\n"),
              std::string::npos)
        << lines[0];
}

// Stop without a thread joins nothing; a second Start is refused instead of running two
// readers on one buffer; Close ends a thread that still runs before it frees the handle.
TEST_F(Capture, ThreadLifecycleMisuseIsHarmless) {
    // The trace starts a thread of its own with the process's first line, which could be the
    // capture thread's statistics line: one now keeps that thread out of the counts.
    TracePlain("capture thread counts\n");
    handle = AudCapture_Open("cast.monitor", Collect);
    ASSERT_NE(handle, nullptr);
    const int opened = CountThreads();
    EXPECT_EQ(AudCapture_Stop(handle), 0);
    ASSERT_EQ(AudCapture_Start(handle), 0);
    EXPECT_EQ(CountThreads(), opened + 1);
    EXPECT_EQ(AudCapture_Start(handle), -1);
    EXPECT_EQ(CountThreads(), opened + 1);
    AudCapture_Close(handle);
    handle = nullptr;
    EXPECT_LT(WaitThreadsDownTo(opened - 1), opened) << "the capture thread and the loop thread end";
}

TEST_F(Capture, StopReturnsPromptlyWhileNothingPlays) {
    // No feeder: the idle sink delivers nothing for a second or more, the reader waits.
    OpenAndStart("cast.monitor");
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_LT(StopMs(), TimeBoundMs(1.0));
    AudCapture_Close(handle);
    handle = nullptr;
}

TEST_F(Capture, StopReturnsPromptlyWhileTheServerHangs) {
    // A server that hangs wakes the waiting reader for nothing: the stop wakes it itself.
    ASSERT_TRUE(pulse.StartSilenceFeeder("cast"));
    OpenAndStart("cast.monitor");
    ASSERT_TRUE(WaitChunks(5, 5000));
    ASSERT_TRUE(pulse.FreezeServer());
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_LT(StopMs(), TimeBoundMs(1.0));
    AudCapture_Close(handle);
    handle = nullptr;
}

// Whether the capture's connection to the server is still up (under the loop's lock).
bool ContextGood(AudCapture* h) {
    pa_threaded_mainloop_lock(h->pMainloop);
    const bool good = PA_CONTEXT_IS_GOOD(pa_context_get_state(h->pContext));
    pa_threaded_mainloop_unlock(h->pMainloop);
    return good;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(Capture, ServerDeathLeavesTheThreadIdleAndStopWorks) {
    ASSERT_TRUE(pulse.StartSilenceFeeder("cast"));
    OpenAndStart("cast.monitor");
    ASSERT_TRUE(WaitChunks(10, 5000));
    TraceCapture trace;
    pulse.KillServer();
    // Once the loop thread has seen the server go, every read fails; a pass that read before
    // may still be handing its chunks out. A statistics line (at the start of a pass, one every
    // 5 s, on while the stream is dead) written after that comes from a later pass: all chunks
    // are in.
    EXPECT_TRUE(WaitUntil([&] { return !ContextGood(handle); }, TimeBound(5.0)));
    trace.Clear();
    EXPECT_TRUE(WaitUntil([&] { return trace.Has("audio stream last 5 seconds"); },
                          TimeBound(7.0), 20));
    size_t chunksAfterDeath = Chunks();

    double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(milliseconds(1000));
    double cpu = CpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // A spinning thread would take about one whole core.
    EXPECT_LT(cpu, 0.3 * wall) << "cpu " << cpu << " s in " << wall << " s";
    EXPECT_EQ(Chunks(), chunksAfterDeath);

    EXPECT_LT(StopMs(), TimeBoundMs(1.0));
    AudCapture_Close(handle);
    handle = nullptr;
}

}  // namespace
