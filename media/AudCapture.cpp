// Audio capture.
// Threads: the capture thread runs AudCaptureThread; Start/Stop/Close run on the thread that
// manages the cast (never two at once on one handle).
// Crossing: iStop is atomic; the stream is used under the threaded main loop's lock inside
// paWrapper; the module-wide statistics are guarded by gStatsMutex.
#include "AudCapture.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "paWrapper.h"
#include "trace.h"

namespace {

std::mutex gStatsMutex;
AudCaptureStats gStats{};  // kept from one capture to the next

// After a read that found the stream dead: wait instead of spinning until stopped.
const struct timespec kDeadStreamPause = {0, 10 * 1000 * 1000};

}  // namespace

int AudCapture_GetDefaultDevice(char** sourceName) {
    return pulse_get_output_device(nullptr, sourceName);
}

AudCapture* AudCapture_Open(const char* sourceName, AudCaptureCallback callback) {
    AudCapture* h = new (std::nothrow) AudCapture();
    if (!h) {
        TRACE("AudCapture_Open failed to allocate memory!");
        return nullptr;
    }
    h->pServer = nullptr;
    h->pClientName = "record_test";
    h->pStreamName = "record";
    h->iSampleRate = 44100;
    h->iChannels = 2;
    h->iFragSize = -1;
    int c = pulse_read_header(h, sourceName);
    if (c != 0) {
        TRACE("pulse_read_header failed: %d\n", c);
        delete h;
        return nullptr;
    }
    h->pfnCallback = callback;
    h->iBufferSize = AUD_BUFFER_BYTES;
    h->iBufferLen = 0;
    return h;
}

int AudCapture_Start(AudCapture* h) {
    if (!h) return -1;
    // A second thread on one handle would share its buffer and outlive the Close.
    if (h->bThreadStarted) return -1;
    h->iStop.store(0);
    if (pthread_create(&h->thread, nullptr, AudCaptureThread, h) != 0) return -1;
    h->bThreadStarted = true;
    return 0;
}

int AudCapture_Stop(AudCapture* h) {
    if (!h) return -1;
    h->iStop.store(1);
    // A reader waiting for the next fragment would otherwise see the request only then.
    pulse_capture_wake(h);
    if (h->bThreadStarted) {
        pthread_join(h->thread, nullptr);
        h->bThreadStarted = false;
    }
    return 0;
}

void AudCapture_Close(AudCapture* h) {
    if (!h) return;
    // Freeing the handle under a running thread would pull the buffer from under it.
    if (h->bThreadStarted) AudCapture_Stop(h);
    pulse_capture_close(h);
    delete h;
}

int32_t AudCapture_ReadPass(AudCapture* h, AudCaptureReadFn read, int32_t* chunks) {
    int32_t handed = 0;
    int32_t space = h->iBufferSize - h->iBufferLen;
    int32_t r = read(h, h->buffer + h->iBufferLen, static_cast<uint32_t>(space));
    if (r > 0) {
        h->iBufferLen += r > space ? space : r;
        while (h->iBufferLen >= AUD_CHUNK_BYTES) {
            if (h->pfnCallback) {
                h->pfnCallback(h->buffer, AUD_CHUNK_BYTES);
                ++handed;
            }
            h->iBufferLen -= AUD_CHUNK_BYTES;
            if (h->iBufferLen > 0)
                memmove(h->buffer, h->buffer + AUD_CHUNK_BYTES,
                        static_cast<size_t>(h->iBufferLen));
        }
    }
    if (chunks) *chunks = handed;
    return r;
}

void AudCapture_StatsAdd(AudCaptureStats* s, int32_t chunks) {
    const uint32_t bytes = static_cast<uint32_t>(chunks) * AUD_CHUNK_BYTES;
    s->iCount += static_cast<uint32_t>(chunks);
    s->iWindowBytes += bytes;
    s->iTotalBytes += bytes;
}

int AudCapture_StatsTick(AudCaptureStats* s, const struct timespec* now) {
    if (!s->bRefSet) {
        // The first pass of the program only starts the first window.
        s->ref = *now;
        s->bRefSet = true;
        return 0;
    }
    const int64_t lTimeLen = static_cast<int64_t>(now->tv_sec - s->ref.tv_sec) * 1000 +
                             (now->tv_nsec / 1000 - s->ref.tv_nsec / 1000) / 1000;
    if (lTimeLen <= 4999) return 0;
    const int32_t shown = lTimeLen > INT32_MAX ? INT32_MAX : static_cast<int32_t>(lTimeLen);
    // The line belongs to the capture thread, whose name its tag carries.
    TracePrint(__FILE__, "AudCaptureThread", __LINE__,
               "audio stream last 5 seconds size:%d(kbps) total size:%d(kbps) lTimeLen:%d "
               "iCount:%d.\n",
               static_cast<int32_t>(s->iWindowBytes) / 128,
               static_cast<int32_t>(s->iTotalBytes) / 128, shown,
               static_cast<int32_t>(s->iCount));
    s->iWindowBytes = 0;
    s->iCount = 0;
    s->ref = *now;
    return 1;
}

void* AudCaptureThread(void* arg) {
    AudCapture* h = static_cast<AudCapture*>(arg);
    while (!h->iStop.load()) {
        // A monotonic clock: a step of the wall clock neither stalls nor floods the lines.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        {
            std::lock_guard<std::mutex> lock(gStatsMutex);
            AudCapture_StatsTick(&gStats, &now);
        }
        int32_t chunks = 0;
        int32_t r = AudCapture_ReadPass(h, pulse_capture_read, &chunks);
        if (chunks > 0) {
            std::lock_guard<std::mutex> lock(gStatsMutex);
            AudCapture_StatsAdd(&gStats, chunks);
        }
        if (r < 0) nanosleep(&kDeadStreamPause, nullptr);
    }
    return nullptr;
}
