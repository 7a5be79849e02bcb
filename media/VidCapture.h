// The producer half of the video pipeline: a screen grabber, a pool with one frame queue of
// 4 slots, and the "video capture" thread that grabs at most once every 31 ms into the
// queue's free slot. The encoder thread consumes the queue.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "XcbWrapper.h"
#include "queuepool.h"

struct VidCapture {
    XcbCapture* pXcb;             // fixes the screen size W x H
    UtPool* pPool;
    UtQueue* pQueue;              // 4 slots of 4 + I420 frame size; each element: length, frame
    pthread_t thread;
    std::atomic<int32_t> iStop;   // 0 run, 1 stop; set by the controlling thread
    int32_t iRunning;             // a thread was started and not yet joined (controlling thread)
};

// Creates the grabber, the pool and the queue; the thread does not run yet. Null on failure.
VidCapture* VidCapture_Create();
// Clears the stop flag and starts the thread; 0 (also when it runs already), or the error of
// the thread creation.
int32_t VidCapture_Start(VidCapture* pCap);
// Sets the stop flag and joins the thread; 0 when no thread runs, or the error of the join.
int32_t VidCapture_Stop(VidCapture* pCap);
// Frees the queue, the pool, the grabber and the object; null is ignored. Thread not running.
void VidCapture_Destroy(VidCapture* pCap);

// Slot size for a W x H screen (4 + the I420 frame size), or -1 when the 4-slot pool would
// not fit in the pool's 32-bit size.
int64_t VidCapture_SlotSize(int32_t iWidth, int32_t iHeight);

// Pace of the capture: attempts start at least this many milliseconds apart.
constexpr int32_t kVidCapturePaceMs = 31;

// One pacing step of the capture thread, before each attempt. Reads the clock (milliseconds
// of a monotonic clock), waits 31 - elapsed ms when elapsed <= 30, and stamps *piLastMs.
// A reading earlier than *piLastMs counts as no time elapsed, so a wait never exceeds 31 ms.
// Returns the wait it asked for.
typedef int64_t (*VidCaptureClockFn)(void* ctx);
typedef void (*VidCaptureSleepFn)(int32_t iMs, void* ctx);
int32_t VidCapture_PaceStep(int64_t* piLastMs, VidCaptureClockFn pfnClock,
                            VidCaptureSleepFn pfnSleep, void* ctx);
