// The recorder against a private Xvfb: known screen content in, H.264 out, decoded and
// compared. Thread-creation failures come from a pthread_create wrapper
// (-Wl,--wrap=pthread_create, see the test's CMake fragment).
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VidRecord.h"
#include "fail_pthread_create.h"
#include "h264decode.h"
#include "proc_stats.h"
#include "resolution.h"
#include "timing.h"
#include "trace_capture.h"
#include "wait_until.h"
#include "xvfb_fixture.h"

namespace {

// Known screen content: colour blocks with soft gradients (encodes well, every region differs).
std::vector<uint32_t> MakeScreen(int w, int h, int seed) {
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int bx = x / 120, by = y / 90;
            uint32_t r = static_cast<uint32_t>((bx * 37 + seed * 50 + y / 8) & 0xff);
            uint32_t g = static_cast<uint32_t>((by * 53 + x / 16) & 0xff);
            uint32_t b = static_cast<uint32_t>(((bx + by) * 29 + seed * 20) & 0xff);
            px[static_cast<size_t>(y) * w + x] = (r << 16) | (g << 8) | b;
        }
    return px;
}

// The screen as the grabber converts it, then box-filtered to the encoded size.
I420Picture Expected(const std::vector<uint32_t>& screen, int w, int h, int encW, int encH) {
    I420Picture full = ScreenToI420(screen.data(), w, h);
    return encW == w && encH == h ? full : BoxScaleI420(full, encW, encH);
}

// ---- the core's side: decode every picture ----
struct Sink {
    std::mutex m;
    std::unique_ptr<H264Decoder> dec;
    std::atomic<int> pictures{0};
    std::atomic<int> wrongSize{0};
    int wantW = 0, wantH = 0;
    std::vector<int> widths;
    void Reset(int w, int h) {
        std::lock_guard<std::mutex> lock(m);
        dec.reset(new H264Decoder);
        dec->SetMaxKept(2);
        pictures = 0;
        wrongSize = 0;
        wantW = w;
        wantH = h;
        widths.clear();
    }
    std::vector<int> Widths() {
        std::lock_guard<std::mutex> lock(m);
        return widths;
    }
    I420Picture Last() {
        std::lock_guard<std::mutex> lock(m);
        return dec->Pictures().empty() ? I420Picture() : dec->Pictures().back();
    }
    int64_t Errors() {
        std::lock_guard<std::mutex> lock(m);
        return dec->Errors();
    }
} g_sink;

void OnEncoded(NalUnit* nals, int32_t count) {
    std::lock_guard<std::mutex> lock(g_sink.m);
    std::vector<uint8_t> au = JoinNalUnits(nals, count);
    g_sink.dec->FeedAccessUnit(au.data(), au.size());
    const auto& pics = g_sink.dec->Pictures();
    if (!pics.empty() && (pics.back().width != g_sink.wantW || pics.back().height != g_sink.wantH))
        g_sink.wrongSize.fetch_add(1);
    if (!pics.empty()) g_sink.widths.push_back(pics.back().width);
    g_sink.pictures.fetch_add(1);
}

VidRecordParam MakeParam(int resolution, int scale, int rcType = EN_RC_CRF, int rcValue = 26) {
    VidRecordParam p{};
    p.iEncoderType = EN_ENC_X264;
    p.iResolution = resolution;
    p.iScaleType = scale;
    p.iRCType = rcType;
    p.iRCValue = rcValue;
    p.iFrameRate = 30;
    p.iGop = 60;
    p.pfnEncodedFrame = OnEncoded;
    return p;
}

class VidRecordTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new XvfbServer();
        if (!server_->ok()) return;
        server_->SetDisplayEnv();
        // a fully transparent cursor: the pictures show the screen alone
        std::vector<uint32_t> clear(16 * 16, 0);
        server_->SetCursorImage(clear.data(), 16, 16, 0, 0);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

    // Runs a recorder for about two seconds on a known screen; checks size, content and stop.
    void RunAndCheck(int resolution, int scale, int encW, int encH, int seed) {
        std::vector<uint32_t> screen = MakeScreen(1920, 1080, seed);
        ASSERT_TRUE(server_->PutRootImage(screen.data(), 1920, 1080));
        g_sink.Reset(encW, encH);
        TraceCapture trace;
        VidRecordParam p = MakeParam(resolution, scale);
        VidRecord* rec = VidRecord_Open(&p);
        ASSERT_NE(rec, nullptr);
        EXPECT_TRUE(trace.HasFrom("VidRecord.cpp", "VidRecord_Open",
                              "VidRecord_Open width:" + std::to_string(encW) +
                                  " height:" + std::to_string(encH) + "\n"));
        EXPECT_EQ(rec->pEncoder->iNeedScale, (encW != 1920 || encH != 1080) ? 1 : 0);
        EXPECT_EQ(rec->iScaleType, scale);
        ASSERT_EQ(VidRecord_Start(rec), 0);
        // Waits on what arrives, not on the clock: a sanitizer build on a busy machine
        // encodes 1080p far slower than 30 pictures/s.
        ASSERT_TRUE(WaitUntil([] { return g_sink.pictures.load() >= 3; }));
        // the screen changes while the recorder runs: later pictures show the new content
        screen = MakeScreen(1920, 1080, seed + 10);
        ASSERT_TRUE(server_->PutRootImage(screen.data(), 1920, 1080));
        const I420Picture expected = Expected(screen, 1920, 1080, encW, encH);
        int before = g_sink.pictures.load();
        EXPECT_TRUE(WaitUntil([&] {
            if (g_sink.pictures.load() < before + 2) return false;
            I420Picture last = g_sink.Last();
            return last.width == encW && last.height == encH && PsnrI420(expected, last) > 32.0;
        })) << "no picture showed the new screen";
        EXPECT_EQ(CountThreadsNamed("video capture"), 1);
        EXPECT_EQ(CountThreadsNamed("video encoder"), 1);

        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(VidRecord_Stop(rec), 0);
        double stopSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(stopSec, TimeBound(5.0));  // one capture pass plus one encode, wide margin
        EXPECT_EQ(WaitThreadsNamedDownTo("video capture", 0), 0);
        EXPECT_EQ(WaitThreadsNamedDownTo("video encoder", 0), 0);
        VidRecord_Destroy(rec);

        int n = g_sink.pictures.load();
        printf("%dx%d: %d pictures, stop took %.3f s\n", encW, encH, n, stopSec);
        EXPECT_GE(n, 5);
        EXPECT_EQ(g_sink.wrongSize.load(), 0);
        EXPECT_EQ(g_sink.Errors(), 0);
        I420Picture last = g_sink.Last();
        ASSERT_EQ(last.width, encW);
        ASSERT_EQ(last.height, encH);
        double psnr = PsnrI420(expected, last);
        printf("PSNR of the last picture: %.2f dB\n", psnr);
        EXPECT_GT(psnr, 32.0);
    }

    static XvfbServer* server_;
};
XvfbServer* VidRecordTest::server_ = nullptr;

}  // namespace

TEST_F(VidRecordTest, NativeAt1080pIsNotScaled) { RunAndCheck(EN_RES_1080P, EN_SCALE_NATIVE, 1920, 1080, 1); }

TEST_F(VidRecordTest, FourThreeAt720pIsBoxScaled) { RunAndCheck(EN_RES_720P, EN_SCALE_4_3, 960, 720, 2); }

// Resets keep the capture ratio of the open; unchanged values are recognised; a failed reset
// leaves the encoder stopped while the capture goes on, and stop and destroy still work.
TEST_F(VidRecordTest, ResetSemantics) {
    std::vector<uint32_t> screen = MakeScreen(1920, 1080, 3);
    ASSERT_TRUE(server_->PutRootImage(screen.data(), 1920, 1080));
    TraceCapture trace;
    VidRecordParam p = MakeParam(EN_RES_1080P, EN_SCALE_NATIVE);
    VidRecord* rec = VidRecord_Open(&p);
    ASSERT_NE(rec, nullptr);
    g_sink.Reset(1920, 1080);
    ASSERT_EQ(VidRecord_Start(rec), 0);
    ASSERT_TRUE(WaitUntil([] { return g_sink.pictures.load() >= 2; }));

    VidResetParam r{EN_RES_720P, 30, 60, EN_RC_CRF, 26};
    ASSERT_EQ(VidRecord_Reset(rec, &r), 0);
    EXPECT_TRUE(trace.HasFrom("VidRecord.cpp", "VidRecord_Reset", "VidRecord_Reset width:1280 height:720\n"));
    EXPECT_EQ(rec->pEncoder->iNeedScale, 1);
    int before = g_sink.pictures.load();
    ASSERT_TRUE(WaitUntil([&] { return g_sink.pictures.load() >= before + 3; }));
    // every picture before the reset is 1920 wide, every one after it 1280
    std::vector<int> widths = g_sink.Widths();
    size_t k = 0;
    while (k < widths.size() && widths[k] == 1920) ++k;
    EXPECT_GE(k, 2u);
    EXPECT_GE(widths.size() - k, 3u);
    for (; k < widths.size(); ++k) EXPECT_EQ(widths[k], 1280) << k;
    EXPECT_EQ(g_sink.Errors(), 0);

    EXPECT_EQ(VidRecord_Reset(rec, &r), 0);
    EXPECT_TRUE(trace.HasFrom("VidEncoder.cpp", "VidEncoder_Reset", "no need reset encoder!"));

    // new rate-control values at the same size
    VidResetParam abr{EN_RES_720P, 25, 30, EN_RC_ABR, 2048};
    ASSERT_EQ(VidRecord_Reset(rec, &abr), 0);
    EXPECT_EQ(rec->pEncoder->pH264Enc->stParam.rc.i_bitrate, 2048);
    EXPECT_EQ(rec->pEncoder->stParam.iGop, 30);

    EXPECT_EQ(VidRecord_Reset(nullptr, &r), -1);
    EXPECT_EQ(VidRecord_Reset(rec, nullptr), -1);
    EXPECT_EQ(trace.Count("VidRecord_Reset parameter is null"), 2);

    VidResetParam bad{EN_RES_1080P, 30, 60, EN_RC_ABR, 0};
    EXPECT_EQ(VidRecord_Reset(rec, &bad), -1);
    EXPECT_TRUE(trace.HasFrom("VidRecord.cpp", "VidRecord_Reset", "reset video encoder failed"));
    EXPECT_EQ(WaitThreadsNamedDownTo("video encoder", 0), 0);
    EXPECT_EQ(CountThreadsNamed("video capture"), 1);
    EXPECT_EQ(VidRecord_Stop(rec), 0);
    EXPECT_EQ(WaitThreadsNamedDownTo("video capture", 0), 0);
    VidRecord_Destroy(rec);
    VidRecord_Destroy(nullptr);
}

TEST_F(VidRecordTest, ResetKeepsTheCaptureRatioOfTheOpen) {
    TraceCapture trace;
    VidRecordParam p = MakeParam(EN_RES_720P, EN_SCALE_4_3);
    VidRecord* rec = VidRecord_Open(&p);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->pEncoder->stParam.iEncWidth, 960);
    VidResetParam r{EN_RES_1080P, 30, 60, EN_RC_CRF, 26};
    // the recorder is not started: the reset starts the encoder thread (the capture stays off)
    ASSERT_EQ(VidRecord_Reset(rec, &r), 0);
    EXPECT_TRUE(trace.HasFrom("VidRecord.cpp", "VidRecord_Reset", "VidRecord_Reset width:1440 height:1080\n"));
    EXPECT_EQ(rec->pEncoder->stParam.iEncWidth, 1440);
    EXPECT_EQ(rec->pEncoder->stParam.iEncHeight, 1080);
    EXPECT_EQ(VidEncoder_Stop(rec->pEncoder), 0);
    VidRecord_Destroy(rec);
}

TEST_F(VidRecordTest, OpenAndStartFailures) {
    TraceCapture trace;
    // an encoder that cannot be made: the capture object is released again
    VidRecordParam bad = MakeParam(EN_RES_1080P, EN_SCALE_NATIVE, EN_RC_ABR, 0);
    EXPECT_EQ(VidRecord_Open(&bad), nullptr);
    EXPECT_TRUE(trace.HasFrom("VidRecord.cpp", "VidRecord_Open", "Failed to create video encoder"));

    // the encoder thread cannot be created: the capture thread is stopped again
    VidRecordParam p = MakeParam(EN_RES_480P, EN_SCALE_NATIVE);
    VidRecord* rec = VidRecord_Open(&p);
    ASSERT_NE(rec, nullptr);
    g_failThreadCountdown = 2;
    EXPECT_EQ(VidRecord_Start(rec), -1);
    g_failThreadCountdown = 0;
    EXPECT_TRUE(trace.HasFrom("VidRecord.cpp", "VidRecord_Start", "VidEncoder_Start failed: " + std::to_string(EAGAIN) + "\n"));
    EXPECT_EQ(WaitThreadsNamedDownTo("video capture", 0), 0);
    VidRecord_Destroy(rec);

    // the capture thread cannot be created
    rec = VidRecord_Open(&p);
    ASSERT_NE(rec, nullptr);
    g_failThreadCountdown = 1;
    EXPECT_EQ(VidRecord_Start(rec), -1);
    g_failThreadCountdown = 0;
    EXPECT_TRUE(trace.HasFrom("VidRecord.cpp", "VidRecord_Start", "VidCapture_Start failed: " + std::to_string(EAGAIN) + "\n"));
    VidRecord_Destroy(rec);
}

// Without a display, the capture object cannot be made.
TEST(VidRecordNoDisplay, OpenFails) {
    ScopedDisplayEnv env(":9999");  // nothing listens there
    TraceCapture trace;
    VidRecordParam p = MakeParam(EN_RES_1080P, EN_SCALE_NATIVE);
    EXPECT_EQ(VidRecord_Open(&p), nullptr);
    EXPECT_TRUE(trace.HasFrom("VidRecord.cpp", "VidRecord_Open", "Failed to create video capture"));
}
