// Audio capture: records the monitor source of a sound output and hands the sound out in
// 1920-byte chunks (480 frames of interleaved S16LE stereo PCM at 44100 Hz).
// Threads: the capture thread runs AudCaptureThread (reads, chunks, calls the callback,
// writes the statistics line); PulseAudio's loop thread only wakes the reader; Start, Stop and
// Close run on the thread that manages the cast.
// Crossing threads: iStop (atomic); the stream objects (the threaded main loop's lock); the
// module-wide statistics (a mutex of the module).
// This header does not include libpulse (PulseAudio and Avahi headers clash).
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

// Receives 1920 bytes of PCM at a time on the capture thread; the bytes are valid only
// during the call. It must not stop or close its own handle.
typedef void (*AudCaptureCallback)(uint8_t* data, int32_t len);

enum { AUD_CHUNK_BYTES = 1920, AUD_BUFFER_BYTES = 16384 };

struct AudCapture {
    // record-stream fields
    const char* pServer;      // null: the default server
    const char* pClientName;  // "record_test"
    const char* pStreamName;  // "record"
    int32_t iSampleRate;      // 44100
    int32_t iChannels;        // 2
    int32_t iFragSize;        // -1 before the open (50 ms), then the size the server granted
    pa_threaded_mainloop* pMainloop;
    pa_context* pContext;
    pa_stream* pStream;
    // capture thread
    std::atomic<int32_t> iStop;
    pthread_t thread;
    uint8_t buffer[AUD_BUFFER_BYTES];
    int32_t iBufferSize;  // 16384
    int32_t iBufferLen;   // 0 to 1919 between passes
    AudCaptureCallback pfnCallback;
    bool bThreadStarted;   // Stop joins only a thread that was created
    uint32_t iPeekOffset;  // bytes of the current fragment already handed out (reader only)
};

// Finds the monitor source to record: 0 and a heap name to free() (or null when the server
// lists no sink with a monitor), or -1 and null. Blocks until the server has answered.
int AudCapture_GetDefaultDevice(char** sourceName);

// Opens the record stream from that source; the handle, or null on failure.
AudCapture* AudCapture_Open(const char* sourceName, AudCaptureCallback callback);
// Starts the capture thread: 0, or -1 when it cannot be created (or already runs).
int AudCapture_Start(AudCapture* handle);
// Ends the capture thread and waits for it: 0.
int AudCapture_Stop(AudCapture* handle);
// Releases the PulseAudio objects and frees the handle (after Stop); null is ignored.
void AudCapture_Close(AudCapture* handle);
// The body of the capture thread (the handle is its argument); returns null.
void* AudCaptureThread(void* handle);

// One read of the capture thread and the chunking behind it: reads into the free space of
// the buffer with `read` (the thread gives pulse_capture_read; tests give a stand-in), then
// hands every complete 1920-byte chunk to the callback. Returns the read's result; *chunks
// gets the number of chunks handed to a callback (none are counted without a callback).
typedef int32_t (*AudCaptureReadFn)(AudCapture* handle, uint8_t* dst, uint32_t space);
int32_t AudCapture_ReadPass(AudCapture* handle, AudCaptureReadFn read, int32_t* chunks);

// Throughput statistics; the capture thread keeps one module-wide record across captures.
struct AudCaptureStats {
    bool bRefSet;           // the reference time is set
    struct timespec ref;    // monotonic clock at the last statistics line
    uint32_t iWindowBytes;  // handed out since the last line
    uint32_t iTotalBytes;   // handed out since the program started (wraps)
    uint32_t iCount;        // chunks since the last line
};
// Counts chunks handed to the callback.
void AudCapture_StatsAdd(AudCaptureStats* stats, int32_t chunks);
// Writes the statistics line when 5000 ms or more of the monotonic clock have passed since
// the last one (the first call only sets the reference); 1 when a line was written.
int AudCapture_StatsTick(AudCaptureStats* stats, const struct timespec* now);
