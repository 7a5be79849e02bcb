// Threads: the "video capture" thread runs VidCaptureThread (grab into the queue, producer);
// the controlling thread runs Create/Start/Stop/Destroy. Only the stop flag crosses threads
// while the capture runs (atomic); the queue indices are ordered by queuepool itself.
#include "VidCapture.h"

#include <sys/prctl.h>
#include <sys/select.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "trace.h"

namespace {

constexpr int32_t kQueueSlots = 4;
constexpr int32_t kRetryMs = 10;

// Intervals come from the monotonic clock: a wall clock stepped back must not stretch a wait.
int64_t MonotonicMs(void*) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int32_t iMs, void*) {
    struct timeval tv;
    tv.tv_sec = iMs / 1000;
    tv.tv_usec = (iMs % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

void* VidCaptureThread(void* arg) {
    VidCapture* cap = static_cast<VidCapture*>(arg);
    prctl(PR_SET_NAME, "video capture", 0, 0, 0);
    // The screen size is fixed for the grabber's life, so one length serves every frame; the cast
    // loses nothing because VidCapture_SlotSize has already refused larger frames.
    const int32_t frameSize = static_cast<int32_t>(
        XcbCapture_I420Size(cap->pXcb->iWidth, cap->pXcb->iHeight));
    int64_t last = MonotonicMs(nullptr);
    while (cap->iStop.load(std::memory_order_acquire) == 0) {
        VidCapture_PaceStep(&last, MonotonicMs, SleepMs, nullptr);
        // Without a slot the turn ends after 10 ms and the next pacing step waits only for the
        // rest: with 10 ms elapsed it asks for 21.
        uint8_t* slot = utpoolGetTailElemPtr(cap->pQueue);
        if (!slot) {
            SleepMs(kRetryMs, nullptr);
            continue;
        }
        // The picture goes behind the 4-byte length. A failed grab skips the commit, so a
        // half-written frame never reaches the encoder.
        if (XcbCapture_GetYuvImg(cap->pXcb, slot + sizeof(int32_t)) != 0) {
            SleepMs(kRetryMs, nullptr);
            continue;
        }
        // The commit comes last because it hands the slot to the encoder thread; nothing may be
        // written to it afterwards.
        memcpy(slot, &frameSize, sizeof frameSize);
        utpoolCommitTailElem(cap->pQueue);
    }
    return nullptr;
}

}  // namespace

int32_t VidCapture_PaceStep(int64_t* piLastMs, VidCaptureClockFn pfnClock,
                            VidCaptureSleepFn pfnSleep, void* ctx) {
    int64_t now = pfnClock(ctx);
    // With 12 ms elapsed the step waits 19; with 31 or more it returns 0 without sleeping. Time
    // lost to a slow grab is not made up later, because the new stamp is the present time and not
    // the old stamp plus 31.
    int64_t elapsed = now - *piLastMs;
    if (elapsed < 0) elapsed = 0;
    if (elapsed <= kVidCapturePaceMs - 1) {
        int32_t wait = static_cast<int32_t>(kVidCapturePaceMs - elapsed);
        // The clock is read again after the sleep, since a sleep can end early or late and the
        // next interval must count from the real time.
        pfnSleep(wait, ctx);
        *piLastMs = pfnClock(ctx);
        return wait;
    }
    *piLastMs = now;
    return 0;
}

int64_t VidCapture_SlotSize(int32_t iWidth, int32_t iHeight) {
    int64_t frame = XcbCapture_I420Size(iWidth, iHeight);
    if (frame < 0) return -1;
    int64_t slot = static_cast<int64_t>(sizeof(int32_t)) + frame;
    // A 1920 x 1080 screen gives 3110400 + 4 = 3110404 bytes a slot and 12441616 for four; 20000 x
    // 20000 would need 2400000016, above INT32_MAX, and gives -1.
    if (slot * kQueueSlots > INT32_MAX) return -1;
    return slot;
}

VidCapture* VidCapture_Create() {
    VidCapture* cap = static_cast<VidCapture*>(calloc(1, sizeof(VidCapture)));
    if (!cap) {
        TRACE("malloc failed");
        return nullptr;
    }
    // calloc only gives zeroed bytes; placement new begins the atomic's life before any thread
    // touches it.
    new (&cap->iStop) std::atomic<int32_t>(0);
    cap->pXcb = XcbCapture_Create();
    if (!cap->pXcb) {
        TRACE("xcb capture create failed");
        free(cap);
        return nullptr;
    }
    // Sizes in 64 bits: a screen whose pool would not fit is refused, never wrapped.
    int64_t slot = VidCapture_SlotSize(cap->pXcb->iWidth, cap->pXcb->iHeight);
    cap->pPool = slot < 0 ? nullptr
                          : utpoolConstruct(1, static_cast<int32_t>(slot * kQueueSlots));
    if (!cap->pPool) {
        TRACE("video capture queue pool construct failed");
        XcbCapture_Destroy(cap->pXcb);
        free(cap);
        return nullptr;
    }
    cap->pQueue = utpoolAllocQueue(cap->pPool, kQueueSlots, static_cast<int32_t>(slot), 0);
    if (!cap->pQueue) {
        utpoolDestruct(cap->pPool);
        XcbCapture_Destroy(cap->pXcb);
        free(cap);
        TRACE("utpoolAllocQueue failed.");
        return nullptr;
    }
    return cap;
}

int32_t VidCapture_Start(VidCapture* pCap) {
    if (!pCap) return -1;
    if (pCap->iRunning) return 0;
    // Cleared before the thread exists: a flag left at 1 by an earlier stop would end the new
    // thread at once.
    pCap->iStop.store(0, std::memory_order_release);
    int32_t ret = pthread_create(&pCap->thread, nullptr, VidCaptureThread, pCap);
    if (ret == 0) pCap->iRunning = 1;
    return ret;
}

int32_t VidCapture_Stop(VidCapture* pCap) {
    if (!pCap) return -1;
    // A capture whose start failed or that never started has no thread to join.
    if (!pCap->iRunning) return 0;
    pCap->iStop.store(1, std::memory_order_release);
    int32_t ret = pthread_join(pCap->thread, nullptr);
    pCap->iRunning = 0;
    return ret;
}

void VidCapture_Destroy(VidCapture* pCap) {
    if (!pCap) return;
    // The queue goes back to the pool it came from before the pool itself is destroyed.
    if (pCap->pQueue) utpoolFreeQueue(pCap->pPool, pCap->pQueue);
    if (pCap->pPool) utpoolDestruct(pCap->pPool);
    XcbCapture_Destroy(pCap->pXcb);
    free(pCap);
}
