// The flat stream interface. No threads or locks of its own: the caller serialises the calls
// that concern one stream. The callback slots are atomic words (written before streaming, read
// by the writer threads); the packer table is touched only by the serialised calls.
#include "FecStream.h"

#include <atomic>

#include "FecLog.h"
#include "FecPacker.h"

namespace {
constexpr int32_t kStreams = 32;

bool ValidIndex(int32_t i) { return i >= 0 && i < kStreams; }
}  // namespace

// Adapter between the class library and the flat callbacks; stateless, one per stream index.
class clsOnDataUnitCallback : public TALVO_AVQOS::IFecPackerCallback {
public:
    void OnDataUnit(int32_t streamIndex, const uint8_t* data, int32_t len) override {
        FecDispatchDataUnit(streamIndex, data, len);
    }
};

static TALVO_AVQOS::FecPacker* g_fecPackers[kStreams];
static std::atomic<FecDataUnitCallback> g_fecUnitCallbacks[kStreams];
static clsOnDataUnitCallback g_fecAdapters[kStreams];

int32_t FecCreate(int32_t streamIndex, int32_t mediaType, int32_t k, int32_t r) {
    if (!ValidIndex(streamIndex)) return -1;
    FecDestroy(streamIndex);  // an old stream on this index is gone in any case
    if (mediaType != FEC_MEDIA_VIDEO && mediaType != FEC_MEDIA_AUDIO) return -1;
    auto* packer = new TALVO_AVQOS::FecPacker(streamIndex, mediaType, k, r);
    g_fecPackers[streamIndex] = packer;
    packer->SetPackerCallback(&g_fecAdapters[streamIndex]);
    return 0;
}

int32_t FecDestroy(int32_t streamIndex) {
    if (!ValidIndex(streamIndex)) return -1;
    delete g_fecPackers[streamIndex];
    g_fecPackers[streamIndex] = nullptr;
    return 0;
}

int32_t FecWriteSample(int32_t streamIndex, int32_t mediaType, int32_t keyFlag, const uint8_t* data,
                       int32_t len, int32_t timestamp) {
    if (!ValidIndex(streamIndex)) return -1;
    TALVO_AVQOS::FecPacker* packer = g_fecPackers[streamIndex];
    if (packer == nullptr) return 0;
    if (mediaType == FEC_MEDIA_VIDEO)
        packer->WriteVideoSample(data, len, keyFlag != 0);
    else if (mediaType == FEC_MEDIA_AUDIO)
        packer->WriteAudioSample(data, len, timestamp);
    return 0;
}

int32_t FecSetDataUnitCallback(int32_t streamIndex, FecDataUnitCallback cb) {
    if (!ValidIndex(streamIndex)) return -1;
    g_fecUnitCallbacks[streamIndex].store(cb, std::memory_order_release);
    return 0;
}

void FecSetLogCallback(FecLogCallback cb) { FecLogInstall(cb); }

int32_t FecDispatchDataUnit(int32_t streamIndex, const uint8_t* data, int32_t len) {
    if (!ValidIndex(streamIndex)) return 0;
    if (FecDataUnitCallback cb = g_fecUnitCallbacks[streamIndex].load(std::memory_order_acquire))
        cb(streamIndex, data, len);
    return 0;
}
