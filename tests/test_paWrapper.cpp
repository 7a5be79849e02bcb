// PulseAudio access against a private PulseAudio server.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AudCapture.h"
#include "paWrapper.h"
#include "pulse_fixture.h"
#include "timing.h"
#include "trace_capture.h"

namespace {

struct Query {
    int result;
    std::unique_ptr<char, decltype(&free)> name{nullptr, &free};
};

Query AskDefault() {
    Query q;
    char* name = reinterpret_cast<char*>(1);  // must be overwritten
    q.result = AudCapture_GetDefaultDevice(&name);
    q.name.reset(name);
    return q;
}

class Lister : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(pulse.Start(&why)) << why;
    }
    PulseFixture pulse;
};

TEST_F(Lister, OneNullSinkGivesItsMonitor) {
    ASSERT_GE(pulse.LoadNullSink("alpha"), 0);
    TraceCapture trace;
    Query q = AskDefault();
    EXPECT_EQ(q.result, 0);
    ASSERT_NE(q.name, nullptr);
    EXPECT_STREQ(q.name.get(), "alpha.monitor");
    EXPECT_TRUE(trace.Has("[paWrapper.cpp:pulse_audio_sink_device_cb]-"));
    EXPECT_TRUE(trace.Has(": dev->name:alpha \n"));
    EXPECT_TRUE(trace.Has(": Output Device: alpha Description: alpha\n"));
}

TEST_F(Lister, LastSinkListedWinsEvenWhenTheFirstIsDefault) {
    ASSERT_GE(pulse.LoadNullSink("first"), 0);
    ASSERT_GE(pulse.LoadNullSink("second"), 0);
    int third = pulse.LoadNullSink("third");
    ASSERT_GE(third, 0);
    ASSERT_TRUE(pulse.SetDefaultSink("first"));
    Query q = AskDefault();
    EXPECT_EQ(q.result, 0);
    ASSERT_NE(q.name, nullptr);
    EXPECT_STREQ(q.name.get(), "third.monitor");

    // Unloading the last one moves the choice back to the one before it.
    ASSERT_TRUE(pulse.UnloadModule(third));
    Query again = AskDefault();
    EXPECT_EQ(again.result, 0);
    ASSERT_NE(again.name, nullptr);
    EXPECT_STREQ(again.name.get(), "second.monitor");
}

TEST_F(Lister, NoSinkSucceedsWithoutName) {
    Query q = AskDefault();
    EXPECT_EQ(q.result, 0);
    EXPECT_EQ(q.name, nullptr);
}

TEST_F(Lister, NoServerFailsWithoutName) {
    ASSERT_GE(pulse.LoadNullSink("alpha"), 0);
    pulse.KillServer();  // the environment still names its socket
    Query q = AskDefault();
    EXPECT_EQ(q.result, -1);
    EXPECT_EQ(q.name, nullptr);

    char* name = nullptr;
    EXPECT_EQ(pulse_get_output_device("unix:/nonexistent/plx/native", &name), -1);
    EXPECT_EQ(name, nullptr);
}

// A server that accepts and never answers fails the query after the lister's 2 s, not after
// libpulse's own 30 s; once it answers again, so does the query.
TEST_F(Lister, HangingServerFailsWithinItsBound) {
    ASSERT_GE(pulse.LoadNullSink("alpha"), 0);
    ASSERT_TRUE(pulse.FreezeServer());
    auto t0 = std::chrono::steady_clock::now();
    Query q = AskDefault();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(pulse.ThawServer());
    EXPECT_EQ(q.result, -1);
    EXPECT_EQ(q.name, nullptr);
    // the lister's own 2 s, never libpulse's 30 s (the bound stays below it when scaled)
    EXPECT_GE(secs, 1.5);
    EXPECT_LT(secs, TimeBound(5.0));
    Query again = AskDefault();
    EXPECT_EQ(again.result, 0);
    ASSERT_NE(again.name, nullptr);
    EXPECT_STREQ(again.name.get(), "alpha.monitor");
}

TEST_F(Lister, ConnectAndDisconnectLeaveNothing) {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_proplist* props = nullptr;
    ASSERT_EQ(pulse_lister_connect(&loop, &context, &props, nullptr, "Device Lister"), 0);
    EXPECT_NE(loop, nullptr);
    EXPECT_EQ(pa_context_get_state(context), PA_CONTEXT_READY);
    pulse_lister_disconnect(&loop, &context, &props);
    EXPECT_EQ(loop, nullptr);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(props, nullptr);

    EXPECT_EQ(pulse_lister_connect(&loop, &context, &props, "unix:/nonexistent/plx/native",
                                   "Device Lister"),
              -1);
    EXPECT_EQ(loop, nullptr);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(props, nullptr);
}

// The sink callback as the list delivers it, sink by sink (no server needed: an error in
// the middle of a list cannot be provoked from a real server).
TEST(ListerCallback, ChoosesLastMonitorAndFailsOnListError) {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "cb test");
    ASSERT_NE(context, nullptr);

    pa_sink_info card{};
    card.name = "card";
    card.description = "Sound Card";
    card.monitor_source_name = "card.monitor";
    pa_sink_info noMonitor{};
    noMonitor.name = "bare";

    TraceCapture trace;
    PulseListerQuery q{0, nullptr};
    pulse_audio_sink_device_cb(context, &card, 0, &q);
    ASSERT_NE(q.pName, nullptr);
    EXPECT_STREQ(q.pName, "card.monitor");
    pulse_audio_sink_device_cb(context, &noMonitor, 0, &q);  // keeps the choice
    EXPECT_STREQ(q.pName, "card.monitor");
    pulse_audio_sink_device_cb(context, nullptr, 0, &q);  // no information: nothing
    pulse_audio_sink_device_cb(context, nullptr, 1, &q);  // end of list: nothing
    EXPECT_EQ(q.iError, 0);
    EXPECT_STREQ(q.pName, "card.monitor");
    EXPECT_TRUE(trace.Has(": dev->name:bare \n"));
    EXPECT_FALSE(trace.Has("Output Device: bare"));

    pulse_audio_sink_device_cb(context, nullptr, -1, &q);  // the server broke the list
    EXPECT_EQ(q.iError, -1);
    EXPECT_TRUE(trace.Has(": Error: "));
    free(q.pName);
    pa_context_unref(context);
    pa_mainloop_free(loop);
}

// A handle with the record-stream fields that AudCapture_Open sets.
std::unique_ptr<AudCapture> RecordHandle(int32_t fragSize) {
    auto h = std::make_unique<AudCapture>();
    h->pClientName = "record_test";
    h->pStreamName = "record";
    h->iSampleRate = 44100;
    h->iChannels = 2;
    h->iFragSize = fragSize;
    return h;
}

class RecordStream : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(pulse.Start(&why)) << why;
        ASSERT_GE(pulse.LoadNullSink("cast"), 0);
    }
    PulseFixture pulse;
};

TEST_F(RecordStream, OpensWithTheRequestedFragmentAndNamesAndClosesClean) {
    auto h = RecordHandle(-1);
    ASSERT_EQ(pulse_read_header(h.get(), "cast.monitor"), 0);
    EXPECT_GT(h->iFragSize, 0);
    EXPECT_LE(h->iFragSize, 8820);  // 50 ms asked for; the server may grant less

    std::string clients, outputs;
    ASSERT_TRUE(pulse.Pactl({"list", "clients"}, &clients));
    EXPECT_NE(clients.find("application.name = \"record_test\""), std::string::npos) << clients;
    ASSERT_TRUE(pulse.Pactl({"list", "source-outputs"}, &outputs));
    EXPECT_NE(outputs.find("media.name = \"record\""), std::string::npos) << outputs;
    EXPECT_NE(outputs.find("s16le 2ch 44100Hz"), std::string::npos) << outputs;

    EXPECT_EQ(pulse_capture_close(h.get()), 0);
    EXPECT_EQ(h->pMainloop, nullptr);
    EXPECT_EQ(h->pContext, nullptr);
    EXPECT_EQ(h->pStream, nullptr);
    EXPECT_EQ(pulse_capture_close(h.get()), 0);  // nothing left to release
}

TEST_F(RecordStream, UnknownSourceGivesServerErrorAndLeavesNothing) {
    auto h = RecordHandle(-1);
    EXPECT_EQ(pulse_read_header(h.get(), "no_such_source"), PA_ERR_NOENTITY);
    EXPECT_EQ(h->pMainloop, nullptr);
    EXPECT_EQ(h->pContext, nullptr);
    EXPECT_EQ(h->pStream, nullptr);
    EXPECT_EQ(pulse_capture_close(h.get()), 0);
}

TEST_F(RecordStream, NoServerFailsTheOpen) {
    pulse.KillServer();
    auto h = RecordHandle(-1);
    int code = pulse_read_header(h.get(), "cast.monitor");
    EXPECT_NE(code, 0);
    EXPECT_EQ(h->pMainloop, nullptr);
}

// Frame i carries 1 + i % 30000 on the left and its negative on the right: any lost, doubled
// or reordered byte breaks the sequence (one sink input at full volume arrives bit-exact).
std::vector<uint8_t> CounterPcm(int frames) {
    std::vector<uint8_t> v(static_cast<size_t>(frames) * 4);
    for (int i = 0; i < frames; ++i) {
        int16_t l = static_cast<int16_t>(1 + i % 30000);
        int16_t r = static_cast<int16_t>(-l);
        memcpy(&v[i * 4u], &l, 2);
        memcpy(&v[i * 4u + 2], &r, 2);
    }
    return v;
}

// Checks that `got` holds the counter sequence in one piece up to its last frame. The server
// may leave out the first few milliseconds of a stream that joins a running sink (it mixes it
// into sound the monitor has already delivered), so the sequence may start a little late.
void ExpectCounterWhole(const std::vector<uint8_t>& got, int frames) {
    size_t n = got.size() / 4;  // a last partial frame is not looked at
    auto sample = [&](size_t i, int ch) {
        int16_t v;
        memcpy(&v, &got[i * 4 + ch * 2], 2);
        return v;
    };
    size_t start = 0;
    while (start < n && sample(start, 0) == 0) ++start;
    ASSERT_LT(start, n) << "the played sound never arrived";
    int first = sample(start, 0) - 1;
    ASSERT_LT(first, 4410) << "more than 100 ms of the start are missing";
    ASSERT_GE(n - start, static_cast<size_t>(frames - first)) << "the capture ended too early";
    for (int i = first; i < frames; ++i) {
        size_t at = start + static_cast<size_t>(i - first);
        ASSERT_EQ(sample(at, 0), 1 + i % 30000) << "frame " << i << " of " << frames;
        ASSERT_EQ(sample(at, 1), -(1 + i % 30000)) << "frame " << i;
    }
}

// The read hands out a fragment larger than the space offered over several reads.
TEST_F(RecordStream, FragmentLargerThanSpaceIsDeliveredWholeAcrossReads) {
    ASSERT_TRUE(pulse.StartSilenceFeeder("cast"));
    auto h = RecordHandle(-1);
    ASSERT_EQ(pulse_read_header(h.get(), "cast.monitor"), 0);

    const int frames = 44100;
    std::vector<uint8_t> got;
    bool split = false;
    std::vector<uint8_t> space(250);  // smaller than any fragment, not a frame multiple
    bool started = false;
    size_t soundAt = SIZE_MAX;  // byte where the played sound begins
    // ends as soon as the sound is in; the bound only for a loaded machine that reads slowly
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(TimeBound(60.0));
    while (std::chrono::steady_clock::now() < end) {
        int32_t n = pulse_capture_read(h.get(), space.data(), static_cast<uint32_t>(space.size()));
        ASSERT_GE(n, 0);
        if (n == 0) continue;
        got.insert(got.end(), space.begin(), space.begin() + n);
        if (h->iPeekOffset != 0) split = true;  // part of a fragment is kept for the next read
        if (!started) {  // the record stream runs: now play
            ASSERT_TRUE(pulse.Play("cast", CounterPcm(frames)));
            started = true;
        }
        for (size_t i = got.size() - n; soundAt == SIZE_MAX && i < got.size(); ++i)
            if (got[i] != 0) soundAt = i;
        // The whole sound and 100 ms more.
        if (soundAt != SIZE_MAX && got.size() >= soundAt + (frames + 4410) * 4u) break;
    }
    EXPECT_TRUE(split) << "no fragment was larger than the space";
    ExpectCounterWhole(got, frames);
    pulse_capture_close(h.get());
}

}  // namespace
