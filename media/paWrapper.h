// PulseAudio access: the one-shot device lister and the record stream of an AudCapture
// handle. This header names the PulseAudio types without including libpulse, so files that
// use Avahi (whose headers clash with PulseAudio's) can include it.
#pragma once

#include <cstdint>

struct pa_mainloop;
struct pa_context;
struct pa_proplist;
struct pa_sink_info;
struct AudCapture;

// What one lister query collects; the sink and server-information callbacks get its address.
struct PulseListerQuery {
    int32_t iError;  // 0, or -1 once a step has failed
    char* pName;     // heap copy of the chosen monitor source name, or null
};

// Asks the server (null: the default) for the monitor source of the last sink listed.
// 0: success, *name is a heap copy to free() or null when no sink has a monitor source.
// -1: failure, *name is null.
int pulse_get_output_device(const char* server, char** name);

// Creates a plain main loop, a context named `contextName` and its (empty) property list and
// connects to the server; 0 when the context is ready, -1 (nothing left allocated) otherwise.
// The loop ends 2 s after its creation: connect and queries on it fail from then on.
int pulse_lister_connect(pa_mainloop** mainloop, pa_context** context, pa_proplist** proplist,
                         const char* server, const char* contextName);
// Releases what pulse_lister_connect made and clears the three handles.
void pulse_lister_disconnect(pa_mainloop** mainloop, pa_context** context,
                             pa_proplist** proplist);

// Sink-list callback: the chosen name becomes the monitor source of this sink when it has
// one; an error reported in the list (eol < 0) fails the query.
void pulse_audio_sink_device_cb(pa_context* context, const pa_sink_info* info, int eol,
                                void* query);

// Opens the record stream of the handle from that source: 0 when it is ready, else the
// context's PulseAudio error number (> 0) or -1; a failed open leaves no PulseAudio object.
int pulse_read_header(AudCapture* handle, const char* sourceName);

// Copies queued sound into dst (at most `space` bytes): the count copied (> 0), 0 when
// nothing came this time, -1 when the context or the stream is no longer alive.
// Only the capture thread calls it.
int32_t pulse_capture_read(AudCapture* handle, uint8_t* dst, uint32_t space);

// Wakes a reader waiting inside pulse_capture_read (after a stop request); any thread but
// PulseAudio's loop thread may call it.
void pulse_capture_wake(AudCapture* handle);

// Releases the PulseAudio objects of the handle (not the handle); 0.
int pulse_capture_close(AudCapture* handle);
