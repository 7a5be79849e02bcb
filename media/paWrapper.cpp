// PulseAudio access.
// Threads: the lister runs wholly on its caller's thread with a plain main loop of its own;
// the record stream's callbacks run on PulseAudio's loop thread and only signal the reader.
// Crossing: the handle's loop, context and stream are used under the threaded main loop's
// lock; iStop (atomic) is read under it before waiting, so a stop request is never missed.
#include "paWrapper.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "AudCapture.h"
#include "trace.h"

namespace {

// Largest fragment the stream accepts from the server.
constexpr uint32_t kMaxFragSize = 2147483647u / 100u;

void ListerStateCb(pa_context* context, void* userdata) {
    int* state = static_cast<int*>(userdata);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            *state = 1;
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            *state = 2;
            break;
        default:
            break;
    }
}

void ServerInfoCb(pa_context*, const pa_server_info*, void*) {
    // The answer only proves that the server still talks to us.
}

// How long the lister may talk with the server in all: a server that accepts and never
// answers would otherwise hold its caller for libpulse's own 30 s.
constexpr pa_usec_t kListerBudgetUsec = 2 * PA_USEC_PER_SEC;

// Ends the lister's loop: every later iteration fails, and so does the query.
void ListerDeadlineCb(pa_mainloop_api* api, pa_time_event*, const struct timeval*, void*) {
    api->quit(api, 1);
}

// Runs the plain loop until the operation ends; false unless it ended done.
bool ListerWait(pa_mainloop* mainloop, pa_operation* op) {
    if (!op) return false;
    bool looping = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (pa_mainloop_iterate(mainloop, 1, nullptr) < 0) {
            looping = false;
            break;
        }
    }
    bool done = looping && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
}

// Record-stream callbacks: wake the reader, nothing else.
void RecordContextStateCb(pa_context* context, void* userdata) {
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
            break;
        default:
            break;
    }
}

void RecordStreamStateCb(pa_stream* stream, void* userdata) {
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
            break;
        default:
            break;
    }
}

void RecordStreamRequestCb(pa_stream*, size_t, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

void RecordStreamNotifyCb(pa_stream*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// The context's error number as an open failure: never 0, which would read as success.
int ContextError(pa_context* context) {
    int e = context ? pa_context_errno(context) : 0;
    return e > 0 ? e : -1;
}

}  // namespace

int pulse_lister_connect(pa_mainloop** mainloop, pa_context** context, pa_proplist** proplist,
                         const char* server, const char* contextName) {
    *mainloop = nullptr;
    *context = nullptr;
    *proplist = nullptr;
    int state = 0;
    bool ok = false;
    do {
        if (!(*proplist = pa_proplist_new())) break;
        if (!(*mainloop = pa_mainloop_new())) break;
        pa_mainloop_api* api = pa_mainloop_get_api(*mainloop);
        struct timeval deadline;
        pa_timeval_add(pa_gettimeofday(&deadline), kListerBudgetUsec);
        // freed with the loop
        if (!api->time_new(api, &deadline, ListerDeadlineCb, nullptr)) break;
        if (!(*context = pa_context_new_with_proplist(api, contextName, *proplist))) break;
        pa_context_set_state_callback(*context, ListerStateCb, &state);
        if (pa_context_connect(*context, server, PA_CONTEXT_NOFLAGS, nullptr) < 0) break;
        bool looping = true;
        while (state == 0) {
            if (pa_mainloop_iterate(*mainloop, 1, nullptr) < 0) {
                looping = false;
                break;
            }
        }
        ok = looping && state == 1;
    } while (false);
    // `state` lives on this stack frame: the callback must not outlive it.
    if (*context) pa_context_set_state_callback(*context, nullptr, nullptr);
    if (!ok) {
        pulse_lister_disconnect(mainloop, context, proplist);
        return -1;
    }
    return 0;
}

void pulse_lister_disconnect(pa_mainloop** mainloop, pa_context** context,
                             pa_proplist** proplist) {
    if (*context) {
        pa_context_set_state_callback(*context, nullptr, nullptr);
        pa_context_disconnect(*context);
        pa_context_unref(*context);
    }
    if (*mainloop) pa_mainloop_free(*mainloop);
    if (*proplist) pa_proplist_free(*proplist);
    *mainloop = nullptr;
    *context = nullptr;
    *proplist = nullptr;
}

void pulse_audio_sink_device_cb(pa_context* context, const pa_sink_info* info, int eol,
                                void* userdata) {
    PulseListerQuery* query = static_cast<PulseListerQuery*>(userdata);
    if (eol < 0) {
        TRACE("Error: %s\n", pa_strerror(pa_context_errno(context)));
        // An incomplete list cannot name the last sink.
        query->iError = -1;
        return;
    }
    if (eol > 0 || !info) return;
    if (info->name) {
        TRACE("dev->name:%s \n", info->name);
        if (info->description)
            TRACE("Output Device: %s Description: %s\n", info->name, info->description);
    }
    if (info->monitor_source_name) {
        char* copy = strdup(info->monitor_source_name);
        if (!copy) {
            query->iError = -1;
            return;
        }
        free(query->pName);
        query->pName = copy;
    }
}

int pulse_get_output_device(const char* server, char** name) {
    if (!name) return -1;
    *name = nullptr;
    PulseListerQuery query{0, nullptr};
    pa_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_proplist* proplist = nullptr;
    if (pulse_lister_connect(&mainloop, &context, &proplist, server, "Device Lister") < 0)
        return -1;

    pa_operation* op =
        pa_context_get_sink_info_list(context, pulse_audio_sink_device_cb, &query);
    if (!ListerWait(mainloop, op)) query.iError = -1;

    if (query.iError == 0) {
        op = pa_context_get_server_info(context, ServerInfoCb, &query);
        if (!ListerWait(mainloop, op)) query.iError = -1;
    }

    pulse_lister_disconnect(&mainloop, &context, &proplist);
    if (query.iError != 0) {
        free(query.pName);
        return -1;
    }
    *name = query.pName;
    return 0;
}

int pulse_read_header(AudCapture* h, const char* sourceName) {
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = static_cast<uint32_t>(h->iSampleRate);
    spec.channels = static_cast<uint8_t>(h->iChannels);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
    pa_buffer_attr attr;
    attr.maxlength = 0xFFFFFFFFu;
    attr.tlength = 0;
    attr.prebuf = 0;
    attr.minreq = 0;
    attr.fragsize = h->iFragSize == -1
                        ? static_cast<uint32_t>(pa_frame_size(&spec) * (h->iSampleRate / 20))
                        : static_cast<uint32_t>(h->iFragSize);
    const pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);

    h->iPeekOffset = 0;
    if (!(h->pMainloop = pa_threaded_mainloop_new())) {
        pulse_capture_close(h);
        return -1;
    }
    if (!(h->pContext = pa_context_new(pa_threaded_mainloop_get_api(h->pMainloop),
                                       h->pClientName))) {
        pulse_capture_close(h);
        return -1;
    }
    pa_context_set_state_callback(h->pContext, RecordContextStateCb, h->pMainloop);
    if (pa_context_connect(h->pContext, h->pServer, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        int e = ContextError(h->pContext);
        pulse_capture_close(h);
        return e;
    }

    pa_threaded_mainloop_lock(h->pMainloop);
    auto failLocked = [&](int code) {
        pa_threaded_mainloop_unlock(h->pMainloop);
        pulse_capture_close(h);
        return code;
    };
    if (pa_threaded_mainloop_start(h->pMainloop) < 0) return failLocked(-1);

    for (;;) {
        pa_context_state_t st = pa_context_get_state(h->pContext);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) return failLocked(ContextError(h->pContext));
        pa_threaded_mainloop_wait(h->pMainloop);
    }

    if (!(h->pStream = pa_stream_new(h->pContext, h->pStreamName, &spec, &map)))
        return failLocked(ContextError(h->pContext));
    pa_stream_set_state_callback(h->pStream, RecordStreamStateCb, h->pMainloop);
    pa_stream_set_read_callback(h->pStream, RecordStreamRequestCb, h->pMainloop);
    pa_stream_set_write_callback(h->pStream, RecordStreamRequestCb, h->pMainloop);
    pa_stream_set_latency_update_callback(h->pStream, RecordStreamNotifyCb, h->pMainloop);

    if (pa_stream_connect_record(h->pStream, sourceName, &attr, flags) < 0)
        return failLocked(ContextError(h->pContext));

    for (;;) {
        pa_stream_state_t st = pa_stream_get_state(h->pStream);
        if (st == PA_STREAM_READY) break;
        if (st != PA_STREAM_CREATING) return failLocked(ContextError(h->pContext));
        pa_threaded_mainloop_wait(h->pMainloop);
    }

    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(h->pStream);
    if (!granted || granted->fragsize > kMaxFragSize) return failLocked(-1);
    h->iFragSize = static_cast<int32_t>(granted->fragsize);

    pa_threaded_mainloop_unlock(h->pMainloop);
    return 0;
}

int32_t pulse_capture_read(AudCapture* h, uint8_t* dst, uint32_t space) {
    if (!h->pMainloop) return -1;
    pa_threaded_mainloop_lock(h->pMainloop);
    if (!h->pContext || !PA_CONTEXT_IS_GOOD(pa_context_get_state(h->pContext)) ||
        !h->pStream || !PA_STREAM_IS_GOOD(pa_stream_get_state(h->pStream))) {
        pa_threaded_mainloop_unlock(h->pMainloop);
        return -1;
    }
    const void* data = nullptr;
    size_t length = 0;
    if (pa_stream_peek(h->pStream, &data, &length) != 0) {
        pa_threaded_mainloop_unlock(h->pMainloop);
        return 0;
    }
    if (length == 0) {
        // Sleeps until any callback signals; a stop request made before we took the lock
        // would otherwise wait for the next fragment.
        if (!h->iStop.load()) pa_threaded_mainloop_wait(h->pMainloop);
        pa_threaded_mainloop_unlock(h->pMainloop);
        return 0;
    }
    if (!data || h->iPeekOffset >= length) {
        // A hole in the stream (or a fragment already handed out whole).
        pa_stream_drop(h->pStream);
        h->iPeekOffset = 0;
        pa_threaded_mainloop_unlock(h->pMainloop);
        return 0;
    }
    // A fragment larger than the space is handed out over several reads, never dropped.
    size_t left = length - h->iPeekOffset;
    size_t n = std::min<size_t>({left, space, static_cast<size_t>(INT32_MAX)});
    if (n > 0) memcpy(dst, static_cast<const uint8_t*>(data) + h->iPeekOffset, n);
    if (n == left) {
        pa_stream_drop(h->pStream);
        h->iPeekOffset = 0;
    } else {
        h->iPeekOffset += static_cast<uint32_t>(n);
    }
    pa_threaded_mainloop_unlock(h->pMainloop);
    return static_cast<int32_t>(n);
}

void pulse_capture_wake(AudCapture* h) {
    if (!h->pMainloop) return;
    pa_threaded_mainloop_lock(h->pMainloop);
    pa_threaded_mainloop_signal(h->pMainloop, 0);
    pa_threaded_mainloop_unlock(h->pMainloop);
}

int pulse_capture_close(AudCapture* h) {
    if (h->pMainloop) pa_threaded_mainloop_stop(h->pMainloop);
    if (h->pStream) pa_stream_unref(h->pStream);
    if (h->pContext) {
        pa_context_disconnect(h->pContext);
        pa_context_unref(h->pContext);
    }
    if (h->pMainloop) pa_threaded_mainloop_free(h->pMainloop);
    h->pMainloop = nullptr;
    h->pContext = nullptr;
    h->pStream = nullptr;
    h->iPeekOffset = 0;
    return 0;
}
