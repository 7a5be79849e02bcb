// The encoder thread over a frame queue that the test fills itself (the capture's role), so
// every frame's content is known. Allocation failures come from a calloc wrapper and thread
// creation failures from a pthread_create wrapper (-Wl,--wrap, see the test's CMake fragment).
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "H264Enc.h"
#include "VidEncoder.h"
#include "fail_pthread_create.h"
#include "h264decode.h"
#include "proc_stats.h"
#include "queuepool.h"
#include "resolution.h"
#include "trace_capture.h"
#include "wait_until.h"

// ---- calloc wrapper: fails one allocation of a chosen size, records the sizes asked for ----
extern "C" void* __real_calloc(size_t n, size_t size);
namespace {
std::atomic<size_t> g_failCallocBytes{0};
constexpr int kMaxRecorded = 64;
std::atomic<size_t> g_recorded[kMaxRecorded];
std::atomic<int> g_recordCount{0};
std::atomic<bool> g_recording{false};
}  // namespace
extern "C" void* __wrap_calloc(size_t n, size_t size) {
    size_t total = n * size;
    size_t fail = g_failCallocBytes.load();
    if (fail != 0 && total == fail && g_failCallocBytes.compare_exchange_strong(fail, 0)) return nullptr;
    if (g_recording.load()) {
        int i = g_recordCount.fetch_add(1);
        if (i < kMaxRecorded) g_recorded[i].store(total);
    }
    return __real_calloc(n, size);
}

namespace {

void StartRecordingCalloc() {
    g_recordCount = 0;
    g_recording = true;
}
std::vector<size_t> StopRecordingCalloc() {
    g_recording = false;
    std::vector<size_t> out;
    int n = std::min(g_recordCount.load(), kMaxRecorded);
    for (int i = 0; i < n; ++i) out.push_back(g_recorded[i].load());
    return out;
}
bool Contains(const std::vector<size_t>& v, size_t x) {
    for (size_t s : v)
        if (s == x) return true;
    return false;
}

// ---- pictures ----
// Smooth content with a level that tells the phases apart.
I420Picture MakeFrame(int w, int h, int level, int n) {
    I420Picture p;
    p.Resize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.Y()[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(level + ((x / 8 + y / 8 + n) % 24));
    const int cw = p.ChromaWidth(), ch = p.ChromaHeight();
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            p.U()[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(100 + x * 32 / cw);
            p.V()[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(150 - y * 32 / ch);
        }
    return p;
}

// ---- the callback's sink (plain function pointer: global state) ----
struct Sink {
    std::mutex m;
    std::unique_ptr<H264Decoder> dec;
    std::vector<int> nalCounts;
    std::atomic<int> pictures{0};
    pthread_t lastThread{};
    char threadName[32] = {};
    void Reset() {
        std::lock_guard<std::mutex> lock(m);
        dec.reset(new H264Decoder);
        dec->SetMaxKept(0);
        nalCounts.clear();
        pictures = 0;
    }
    std::vector<I420Picture> Take() {
        std::lock_guard<std::mutex> lock(m);
        return dec->TakeAll();
    }
} g_sink;

void OnEncoded(NalUnit* nals, int32_t count) {
    std::lock_guard<std::mutex> lock(g_sink.m);
    std::vector<uint8_t> au = JoinNalUnits(nals, count);
    g_sink.dec->FeedAccessUnit(au.data(), au.size());
    g_sink.nalCounts.push_back(count);
    g_sink.lastThread = pthread_self();
    pthread_getname_np(pthread_self(), g_sink.threadName, sizeof g_sink.threadName);
    g_sink.pictures.fetch_add(1);
}

// The frame queue as the capture builds it: one pool, one queue of 4 slots.
struct FrameQueue {
    UtPool* pool = nullptr;
    UtQueue* queue = nullptr;
    int w, h;
    FrameQueue(int w_, int h_) : w(w_), h(h_) {
        int32_t slot = static_cast<int32_t>(4 + I420Picture::SizeFor(w, h));
        pool = utpoolConstruct(1, 4 * slot);
        queue = utpoolAllocQueue(pool, 4, slot, 0);
    }
    ~FrameQueue() {
        utpoolFreeQueue(pool, queue);
        utpoolDestruct(pool);
    }
    bool Empty() { return queue->iReadIdx.load() == queue->iWriteIdx.load(); }
    // Queues a frame, waiting for a free slot.
    bool Push(const I420Picture& p) {
        uint8_t* slot = nullptr;
        if (!WaitUntil([&] { return (slot = utpoolGetTailElemPtr(queue)) != nullptr; })) return false;
        int32_t len = static_cast<int32_t>(p.data.size());
        memcpy(slot, &len, 4);
        memcpy(slot + 4, p.data.data(), p.data.size());
        utpoolCommitTailElem(queue);
        return true;
    }
};

VidEncoderParam MakeParam(FrameQueue& q, int encW, int encH, EncodedFrameCallback cb = OnEncoded) {
    VidEncoderParam p{};
    p.iEncWidth = encW;
    p.iEncHeight = encH;
    p.iSrcWidth = q.w;
    p.iSrcHeight = q.h;
    p.iFrameRate = 30;
    p.iGop = 60;
    p.iEncoderType = EN_ENC_X264;
    p.iRCType = EN_RC_CRF;
    p.iRCValue = 26;
    p.pfnEncodedFrame = cb;
    p.pFrameQueue = q.queue;
    return p;
}

struct EncDeleter {
    void operator()(VidEncoder* e) const {
        VidEncoder_Stop(e);
        VidEncoder_Destroy(e);
    }
};
using EncPtr = std::unique_ptr<VidEncoder, EncDeleter>;

// Pushes n frames of a level, one at a time, each waiting for its picture. A frame queued
// before a freshly started thread's first pass is discarded as stale: it is queued again.
void PushAndWait(FrameQueue& q, int level, int n, int first = 0) {
    for (int i = 0; i < n; ++i) {
        const I420Picture frame = MakeFrame(q.w, q.h, level, first + i);
        const int before = g_sink.pictures.load();
        // the slot is released only after the callback: empty and no picture means discarded
        ASSERT_TRUE(WaitUntil([&] {
            if (q.Empty() && g_sink.pictures.load() == before) q.Push(frame);
            return g_sink.pictures.load() > before;
        })) << "picture " << i << " of " << n;
    }
}

}  // namespace

TEST(VidEncoder, CreateFailures) {
    FrameQueue q(320, 240);
    TraceCapture trace;
    EXPECT_EQ(VidEncoder_Create(nullptr), nullptr);
    VidEncoderParam p = MakeParam(q, 320, 240);
    p.pFrameQueue = nullptr;
    EXPECT_EQ(VidEncoder_Create(&p), nullptr);
    EXPECT_TRUE(trace.HasFrom("VidEncoder.cpp", "VidEncoder_Create", "VidEncode create failed, paramters illegal"));

    p = MakeParam(q, 320, 240);
    p.iEncoderType = 1;
    EXPECT_EQ(VidEncoder_Create(&p), nullptr);
    EXPECT_TRUE(trace.HasFrom("VidEncoder.cpp", "VidEncoder_Create", "VidEncoder create unknown encoder type:1\n"));

    p = MakeParam(q, 320, 240);
    p.iRCType = EN_RC_ABR;
    p.iRCValue = 0;
    EXPECT_EQ(VidEncoder_Create(&p), nullptr);
    EXPECT_TRUE(trace.HasFrom("VidEncoder.cpp", "VidEncoder_Create", "H264Enc create failed"));

    // the encoder record itself, the wrapper, then the scale buffer cannot be allocated
    p = MakeParam(q, 160, 120);
    for (size_t bytes : {sizeof(VidEncoder), sizeof(H264Enc), size_t{160 * 120 * 3 / 2}}) {
        SCOPED_TRACE(bytes);
        g_failCallocBytes = bytes;
        EXPECT_EQ(VidEncoder_Create(&p), nullptr);
        EXPECT_EQ(g_failCallocBytes.load(), 0u) << "the allocation was not tried";
    }
    EXPECT_EQ(trace.Count("VidEncoder Create malloc failed"), 2);
    EXPECT_EQ(trace.Count("H264Enc_Create failed !"), 1);

    // stopping and destroying what never ran
    EncPtr enc(VidEncoder_Create(&p));
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(VidEncoder_Stop(enc.get()), 0);
    VidEncoder_Destroy(nullptr);
}

// Frames queued before the start are released unencoded; the rest are encoded in order on the
// "video encoder" thread; with scaling, each frame is box-filtered into the scale buffer.
TEST(VidEncoder, DiscardsStaleFramesAndEncodesTheRest) {
    struct Case {
        int srcW, srcH, encW, encH;
    };
    for (const Case& c : {Case{640, 480, 640, 480}, Case{1920, 1080, 1280, 720}}) {
        SCOPED_TRACE(testing::Message() << c.encW << "x" << c.encH);
        g_sink.Reset();
        FrameQueue q(c.srcW, c.srcH);
        VidEncoderParam p = MakeParam(q, c.encW, c.encH);
        StartRecordingCalloc();
        EncPtr enc(VidEncoder_Create(&p));
        std::vector<size_t> sizes = StopRecordingCalloc();
        ASSERT_NE(enc, nullptr);
        EXPECT_EQ(enc->iNeedScale, c.srcW != c.encW ? 1 : 0);
        // the scale buffer is there whether or not it is needed (1382400 bytes for 720p)
        EXPECT_TRUE(Contains(sizes, static_cast<size_t>(c.encW) * c.encH * 3 / 2));

        for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(MakeFrame(c.srcW, c.srcH, 20, i)));  // stale
        ASSERT_EQ(VidEncoder_Start(enc.get()), 0);
        // a slot is released only after its picture's callback: none came for the stale frames
        ASSERT_TRUE(WaitUntil([&] { return q.Empty(); }));
        EXPECT_EQ(g_sink.pictures.load(), 0);

        std::vector<I420Picture> sent;
        for (int i = 0; i < 4; ++i) sent.push_back(MakeFrame(c.srcW, c.srcH, 180, i));
        // the thread may still be in its discard pass: the first frame waits for its picture
        // (queued again while discarded), then the rest are queued together
        PushAndWait(q, 180, 1);
        for (size_t i = 1; i < sent.size(); ++i) ASSERT_TRUE(q.Push(sent[i]));
        ASSERT_TRUE(WaitUntil([&] { return g_sink.pictures.load() >= 4; }));
        ASSERT_EQ(VidEncoder_Stop(enc.get()), 0);
        EXPECT_EQ(g_sink.pictures.load(), 4);
        EXPECT_STREQ(g_sink.threadName, "video encoder");
        EXPECT_FALSE(pthread_equal(g_sink.lastThread, pthread_self()));
        EXPECT_GE(g_sink.nalCounts.at(0), 3);  // SPS, PPS, ..., the key picture

        std::vector<I420Picture> got = g_sink.Take();
        EXPECT_EQ(g_sink.dec->Errors(), 0);
        ASSERT_EQ(got.size(), 4u);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].width, c.encW);
            ASSERT_EQ(got[i].height, c.encH);
            I420Picture want = c.srcW == c.encW ? sent[i] : BoxScaleI420(sent[i], c.encW, c.encH);
            EXPECT_GT(PsnrI420(want, got[i]), 35.0) << "picture " << i;
        }
    }
}

TEST(VidEncoder, NoCallbackEncodesAndDrops) {
    FrameQueue q(320, 240);
    VidEncoderParam p = MakeParam(q, 320, 240, nullptr);
    EncPtr enc(VidEncoder_Create(&p));
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(VidEncoder_Start(enc.get()), 0);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(q.Push(MakeFrame(320, 240, 100, i)));
    EXPECT_TRUE(WaitUntil([&] { return q.Empty(); }));
    EXPECT_EQ(VidEncoder_Stop(enc.get()), 0);
    EXPECT_EQ(VidEncoder_Stop(enc.get()), 0);  // a second stop returns at once
}

// Unchanged values, scaling switched on and off, failed resets and the recovery after them.
TEST(VidEncoder, ResetSemantics) {
    g_sink.Reset();
    TraceCapture trace;
    FrameQueue q(1920, 1080);
    VidEncoderParam p = MakeParam(q, 1920, 1080);
    EncPtr enc(VidEncoder_Create(&p));
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(VidEncoder_Start(enc.get()), 0);
    PushAndWait(q, 60, 2);
    const pthread_t first = enc->thread;

    // unchanged: nothing happens, the same thread keeps running
    VidEncoderParam same = p;
    same.iSrcWidth = 1;  // fields other than the six are not read
    same.pfnEncodedFrame = nullptr;
    EXPECT_EQ(VidEncoder_Reset(enc.get(), &same), 0);
    EXPECT_TRUE(trace.HasFrom("VidEncoder.cpp", "VidEncoder_Reset", "no need reset encoder!"));
    EXPECT_EQ(enc->iRunning, 1);
    EXPECT_TRUE(pthread_equal(enc->thread, first));
    EXPECT_EQ(enc->stParam.pfnEncodedFrame, OnEncoded);
    EXPECT_EQ(enc->stParam.iSrcWidth, 1920);

    // to 1280x720: scaling on, a scale buffer of the new size
    VidEncoderParam small = p;
    small.iEncWidth = 1280;
    small.iEncHeight = 720;
    StartRecordingCalloc();
    ASSERT_EQ(VidEncoder_Reset(enc.get(), &small), 0);
    EXPECT_TRUE(Contains(StopRecordingCalloc(), 1382400u));
    EXPECT_EQ(enc->iNeedScale, 1);
    EXPECT_EQ(enc->iRunning, 1);
    PushAndWait(q, 90, 2);

    // back to 1920x1080: scaling off; the same values again are recognised as unchanged
    ASSERT_EQ(VidEncoder_Reset(enc.get(), &p), 0);
    EXPECT_EQ(enc->iNeedScale, 0);
    PushAndWait(q, 120, 2);
    int noNeed = trace.Count("no need reset encoder!");
    EXPECT_EQ(VidEncoder_Reset(enc.get(), &p), 0);
    EXPECT_EQ(trace.Count("no need reset encoder!"), noNeed + 1);

    // a refused rate: the thread stays stopped without a wrapper
    VidEncoderParam bad = p;
    bad.iRCType = EN_RC_ABR;
    bad.iRCValue = -1;
    EXPECT_EQ(VidEncoder_Reset(enc.get(), &bad), -1);
    EXPECT_TRUE(trace.HasFrom("VidEncoder.cpp", "VidEncoder_Reset", "create x264 encoder failed"));
    EXPECT_EQ(enc->pH264Enc, nullptr);
    EXPECT_EQ(enc->iRunning, 0);
    EXPECT_EQ(VidEncoder_Stop(enc.get()), 0);
    // frames queued meanwhile are stale; no thread is there to encode them
    EXPECT_EQ(WaitThreadsNamedDownTo("video encoder", 0), 0);
    int before = g_sink.pictures.load();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(MakeFrame(1920, 1080, 10, i)));
    EXPECT_EQ(g_sink.pictures.load(), before);

    // recovery with the values in force before the failed reset
    ASSERT_EQ(VidEncoder_Reset(enc.get(), &p), 0);
    EXPECT_NE(enc->pH264Enc, nullptr);
    EXPECT_EQ(enc->iRunning, 1);
    ASSERT_TRUE(WaitUntil([&] { return q.Empty(); }));
    EXPECT_EQ(g_sink.pictures.load(), before);  // the stale frames were not encoded
    PushAndWait(q, 150, 2);

    // no scale buffer for a new size: a failed reset too, never a write through null
    g_failCallocBytes = 1382400;
    EXPECT_EQ(VidEncoder_Reset(enc.get(), &small), -1);
    EXPECT_EQ(g_failCallocBytes.load(), 0u);
    EXPECT_TRUE(trace.HasFrom("VidEncoder.cpp", "VidEncoder_Reset", "VidEncoder reset malloc failed"));
    EXPECT_EQ(enc->pH264Enc, nullptr);
    EXPECT_EQ(enc->iRunning, 0);
    EXPECT_EQ(enc->iNeedScale, 0);
    EXPECT_EQ(enc->stParam.iEncWidth, 1920);
    ASSERT_EQ(VidEncoder_Reset(enc.get(), &small), 0);
    EXPECT_EQ(enc->iNeedScale, 1);
    PushAndWait(q, 200, 2);

    ASSERT_EQ(VidEncoder_Stop(enc.get()), 0);
    std::vector<I420Picture> got = g_sink.Take();
    EXPECT_EQ(g_sink.dec->Errors(), 0);
    // sizes in order: 2 at 1080p, 2 at 720p, 2 at 1080p, 2 at 1080p, 2 at 720p
    const int wantW[] = {1920, 1920, 1280, 1280, 1920, 1920, 1920, 1920, 1280, 1280};
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].width, wantW[i]) << i;
    // the stale frames (level 10) never show: the picture after the recovery is of level 150
    I420Picture want = MakeFrame(1920, 1080, 150, 0);
    EXPECT_GT(PsnrI420(want, got[6]), 35.0);
}

// A failed reset leaves an encoder without a wrapper that can still be destroyed.
TEST(VidEncoder, DestroyAfterFailedReset) {
    FrameQueue q(320, 240);
    VidEncoderParam p = MakeParam(q, 320, 240);
    VidEncoder* enc = VidEncoder_Create(&p);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(VidEncoder_Start(enc), 0);
    VidEncoderParam bad = p;
    bad.iRCType = EN_RC_ABR;
    bad.iRCValue = 0;
    EXPECT_EQ(VidEncoder_Reset(enc, &bad), -1);
    EXPECT_EQ(VidEncoder_Stop(enc), 0);
    VidEncoder_Destroy(enc);
}

// A reset whose thread could not start leaves the encoder stopped with its new wrapper; the
// next reset, even with the same values, starts the thread again instead of answering that
// nothing changed.
TEST(VidEncoder, ResetAfterAFailedThreadStartStartsTheThread) {
    g_sink.Reset();
    TraceCapture trace;
    FrameQueue q(320, 240);
    VidEncoderParam p = MakeParam(q, 320, 240);
    EncPtr enc(VidEncoder_Create(&p));
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(VidEncoder_Start(enc.get()), 0);
    PushAndWait(q, 60, 1);
    VidEncoderParam other = p;
    other.iGop = 30;
    g_failThreadCountdown = 1;
    EXPECT_EQ(VidEncoder_Reset(enc.get(), &other), -1);
    EXPECT_EQ(g_failThreadCountdown.load(), 0) << "no thread creation was tried";
    EXPECT_EQ(enc->iRunning, 0);
    EXPECT_EQ(VidEncoder_Reset(enc.get(), &other), 0);
    EXPECT_FALSE(trace.Has("no need reset encoder!"));
    EXPECT_EQ(enc->iRunning, 1);
    PushAndWait(q, 90, 2, 1);
    // a reset of a stopped encoder starts it as well
    ASSERT_EQ(VidEncoder_Stop(enc.get()), 0);
    EXPECT_EQ(VidEncoder_Reset(enc.get(), &other), 0);
    EXPECT_EQ(enc->iRunning, 1);
    PushAndWait(q, 120, 1, 3);
    EXPECT_FALSE(trace.Has("no need reset encoder!"));
}

// Open, start, stop, a reset with new values (which starts the thread again), then destroy
// without a stop: the destroy joins the thread before it frees what the thread uses.
TEST(VidEncoder, DestroyJoinsAThreadThatAResetStarted) {
    g_sink.Reset();
    FrameQueue q(320, 240);
    VidEncoderParam p = MakeParam(q, 320, 240);
    VidEncoder* enc = VidEncoder_Create(&p);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(VidEncoder_Start(enc), 0);
    PushAndWait(q, 60, 1);
    ASSERT_EQ(VidEncoder_Stop(enc), 0);
    VidEncoderParam other = p;
    other.iEncWidth = 160;
    other.iEncHeight = 120;
    ASSERT_EQ(VidEncoder_Reset(enc, &other), 0);
    ASSERT_EQ(enc->iRunning, 1);
    PushAndWait(q, 80, 1, 1);
    VidEncoder_Destroy(enc);
    // nothing encodes any more: the thread is gone
    EXPECT_EQ(WaitThreadsNamedDownTo("video encoder", 0), 0);
    int before = g_sink.pictures.load();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(MakeFrame(320, 240, 100, i)));
    EXPECT_EQ(g_sink.pictures.load(), before);
    EXPECT_FALSE(q.Empty());
}

namespace {
// A callback that tries to reset its own encoder once (from the encoder thread).
std::atomic<VidEncoder*> g_selfEnc{nullptr};
std::atomic<int> g_selfReset{1};
void OnEncodedResetSelf(NalUnit* nals, int32_t count) {
    VidEncoder* enc = g_selfEnc.exchange(nullptr);
    if (enc) {
        VidEncoderParam p = enc->stParam;
        p.iGop = 10;
        g_selfReset = VidEncoder_Reset(enc, &p);
    }
    OnEncoded(nals, count);
}
}  // namespace

// A reset from inside the callback cannot join its own thread: refused, nothing changes, and
// the encoder goes on with the wrapper it has.
TEST(VidEncoder, ResetFromTheCallbackIsRefused) {
    g_sink.Reset();
    FrameQueue q(320, 240);
    VidEncoderParam p = MakeParam(q, 320, 240, OnEncodedResetSelf);
    EncPtr enc(VidEncoder_Create(&p));
    ASSERT_NE(enc, nullptr);
    H264Enc* wrapper = enc->pH264Enc;
    g_selfEnc = enc.get();
    ASSERT_EQ(VidEncoder_Start(enc.get()), 0);
    PushAndWait(q, 80, 1);
    EXPECT_EQ(g_selfReset.load(), -1);
    EXPECT_EQ(enc->pH264Enc, wrapper);
    EXPECT_EQ(enc->stParam.iGop, 60);
    EXPECT_EQ(enc->iRunning, 1);
    PushAndWait(q, 90, 2, 1);
    ASSERT_EQ(VidEncoder_Stop(enc.get()), 0);
    EXPECT_EQ(g_sink.pictures.load(), 3);
}

// A frame that cannot be scaled or encoded is dropped with its message; the thread goes on.
TEST(VidEncoder, FailedFramesAreDroppedWithTheirMessage) {
    g_sink.Reset();
    TraceCapture trace;
    FrameQueue q(320, 240);
    // a source size the scaler refuses
    VidEncoderParam p = MakeParam(q, 160, 120);
    p.iSrcWidth = 0;
    p.iSrcHeight = 0;
    EncPtr enc(VidEncoder_Create(&p));
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(VidEncoder_Start(enc.get()), 0);
    const I420Picture frame = MakeFrame(320, 240, 50, 0);
    // frames queued before the thread's first pass are discarded silently: keep feeding
    ASSERT_TRUE(WaitUntil([&] {
        if (q.Empty()) q.Push(frame);
        return trace.Count("Yuv scale failed, ") >= 3;
    }));
    ASSERT_EQ(VidEncoder_Stop(enc.get()), 0);
    EXPECT_EQ(g_sink.pictures.load(), 0);
    EXPECT_TRUE(trace.HasFrom("VidEncoder.cpp", "YuvScale", "Yuv scale failed, -1\n"));

    // a wrapper whose pictures need more NAL units than its table holds: -2 per picture
    x264_param_t xp;
    ASSERT_EQ(H264Enc_FillParam(&xp, 320, 240, EN_RC_CRF, 26, 30, 60), 0);
    xp.i_slice_max_mbs = 1;
    VidEncoderParam same = MakeParam(q, 320, 240);
    EncPtr enc2(VidEncoder_Create(&same));
    ASSERT_NE(enc2, nullptr);
    H264Enc_Destroy(enc2->pH264Enc);
    enc2->pH264Enc = H264Enc_Open(&xp);
    ASSERT_NE(enc2->pH264Enc, nullptr);
    ASSERT_EQ(VidEncoder_Start(enc2.get()), 0);
    ASSERT_TRUE(WaitUntil([&] {
        if (q.Empty()) q.Push(frame);
        return trace.Count("H264Enc_Process failed") >= 3;
    }));
    ASSERT_EQ(VidEncoder_Stop(enc2.get()), 0);
    EXPECT_EQ(g_sink.pictures.load(), 0);
    EXPECT_TRUE(trace.HasFrom("VidEncoder.cpp", "VidEncProcessThread", "H264Enc_Process failed: -2\n"));
}
