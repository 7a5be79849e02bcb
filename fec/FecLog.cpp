// The process-wide log sink: written once (first install wins), read by every stream's writer.
#include "FecLog.h"

#include <atomic>

static std::atomic<FecLogCallback> g_fecLogSink{nullptr};

FecLogCallback FecLogSink() { return g_fecLogSink.load(std::memory_order_acquire); }

void FecLogInstall(FecLogCallback cb) {
    if (!cb) return;
    FecLogCallback none = nullptr;
    g_fecLogSink.compare_exchange_strong(none, cb, std::memory_order_acq_rel);
}
