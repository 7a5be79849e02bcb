// Runs entirely on the thread that writes the stream's samples (the caller serialises); the
// send statistics belong to the stream index and are touched only from its writes.
#include "FecPacker.h"

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "FecLog.h"
#include "FecStream.h"

namespace TALVO_AVQOS {

namespace {
constexpr int kStreams = 32;
constexpr int kStatsMinSamples = 10;
constexpr double kStatsPeriod = 5.0;

// Per stream index, for the life of the process: a re-created stream carries them on.
struct SendStats {
    double firstTime = 0;
    double lastLineTime = 0;
    int32_t count = 0;
};
SendStats g_sendStats[kStreams];
}  // namespace

FecPacker::FecPacker(int32_t streamIndex, int32_t mediaType, int32_t k, int32_t r)
    : m_iStreamIndex(streamIndex), m_iMediaType(mediaType) {
    m_iFrameLen = mediaType == FEC_MEDIA_VIDEO ? kVideoFrameLen : kAudioFrameLen;
    // Two parity rows at least; a negative r passes unchanged (as unsigned it is large) and is
    // refused by the encoder, which then refuses every frame.
    const int32_t maxr = uint32_t(r) >= 2u ? r : 2;
    m_encoder.AdjustFECParam(k, r, m_iFrameLen, maxr);
    m_framePacker.SetFrameLen(m_iFrameLen);
    m_framePacker.SetFrameCallback(this);
    // Room for the most Encode returns for one frame: one parity and one data packet, each two
    // bytes longer than the frame, so 2004 bytes for video.
    m_pOutFrames = new uint8_t[size_t(2) * size_t(m_iFrameLen + 2)];
    m_pUnit = new uint8_t[kUnitBufferLen];
    FEC_LOG("INF:FecPacker Create,type[%d].\n", m_iMediaType);
}

FecPacker::~FecPacker() {
    m_framePacker.Clear();
    m_encoder.Release();
    delete[] m_pOutFrames;
    m_pOutFrames = nullptr;
    delete[] m_pUnit;
    m_pUnit = nullptr;
    FEC_LOG("INF:FecPacker Destroy,type[%d] to[%d,%d].\n", m_iMediaType, m_iReserved0, m_iReserved1);
}

void FecPacker::SetPackerCallback(IFecPackerCallback* cb) { m_pCallback = cb; }

void FecPacker::WriteVideoSample(const uint8_t* data, int32_t len, bool key) {
    if (m_iMediaType != FEC_MEDIA_VIDEO) {
        FEC_LOG("ERR:FecPacker::WriteVideoSample stmid[%d] media type is not video[%d %d %d].\n",
                m_iStreamId, m_iMediaType, m_iReserved0, m_iReserved1);
        return;
    }
    // Runs the whole path before returning: the frame packer calls OnFramePacket for each frame,
    // which encodes it and sends the resulting units.
    PackSample(key, data, len, 0);
    UpdateSendStats();
}

void FecPacker::WriteAudioSample(const uint8_t* data, int32_t len, int32_t timestamp) {
    if (m_iMediaType != FEC_MEDIA_AUDIO) {
        FEC_LOG("ERR:FecPacker::WriteAudioSample stmid[%d] media type is not audio[%d %d %d].\n",
                m_iStreamId, m_iMediaType, m_iReserved0, m_iReserved1);
        return;
    }
    // Audio chunks carry no key flag of their own and are all recorded as key.
    PackSample(true, data, len, timestamp);
    UpdateSendStats();
}

void FecPacker::PackSample(bool key, const uint8_t* data, int32_t len, int32_t /*timestamp*/) {
    m_framePacker.WriteSample(key, data, len);
}

void FecPacker::OnFramePacket(const uint8_t* frame, int32_t len) {
    int32_t count = 0;
    int32_t packetLen = 0;
    m_encoder.Encode(frame, len, m_pOutFrames, count, packetLen);
    const int32_t K = m_encoder.GetK();
    const int32_t R = m_encoder.GetR();
    // A refused frame leaves packetLen at 0, so this return also keeps the division below from
    // dividing by zero.
    if (count <= 0) return;
    // The quotient is 1, since a packet is itself m_iFrameLen + 2 bytes long; a frame that yields
    // parity and data goes out as two units with consecutive numbers.
    const int32_t perUnit = std::max(1, std::min(count, (m_iFrameLen + 2) / packetLen));
    for (int32_t first = 0; first < count; first += perUnit) {
        const int32_t n = std::min(perUnit, count - first);
        const uint16_t seq = m_uUnitSeq++;
        WriteDataUnit(K, R, seq, m_pOutFrames + size_t(first) * size_t(packetLen), n, packetLen);
    }
}

void FecPacker::WriteDataUnit(int32_t K, int32_t R, uint16_t seq, const uint8_t* packets,
                              int32_t count, int32_t packetLen) {
    // Counted in 64 bits: a negative or overflowing size must not reach the copy.
    const int64_t wide = int64_t(count) * packetLen;
    // Clamped for the message; past the check below it equals the true size.
    const int32_t total = int32_t(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, wide)));
    // The signs are tested one by one because two negative factors give a positive product. The
    // payload limit of 1399 plus 4 header bytes stays within the 1500-byte unit buffer.
    if (wide > kMaxUnitPayload || count < 0 || packetLen < 0) {
        FEC_LOG("ERR:FecPacker::WriteDataUnit frames too big,frames[%dx%d] = %d.\n", count, packetLen,
                total);
        return;
    }
    m_pUnit[0] = uint8_t(1 + 16 * (count % 16));
    // Each half holds a count less one, so 16 fits in four bits: K 4 and R 2 give 3 + 16 = 19. R 0
    // is written the same as R 1.
    m_pUnit[1] = uint8_t((std::max(K, 1) - 1) % 16 + 16 * ((std::max(R, 1) - 1) % 16));
    m_pUnit[2] = uint8_t(seq);
    m_pUnit[3] = uint8_t(seq >> 8);
    std::memcpy(m_pUnit + 4, packets, size_t(total));
    SendDataUnit(m_pUnit, total + 4);
}

void FecPacker::SendDataUnit(const uint8_t* data, int32_t len) {
    // Without a callback the unit is dropped, though its sequence number is already used up.
    if (m_pCallback != nullptr) m_pCallback->OnDataUnit(m_iStreamIndex, data, len);
}

void FecPacker::UpdateSendStats() {
    if (m_iStreamIndex < 0 || m_iStreamIndex >= kStreams) return;
    SendStats& st = g_sendStats[m_iStreamIndex];
    // Zero marks an index that has not sent yet; the first sample starts the period and is counted
    // in it.
    if (st.firstTime == 0) {
        st.firstTime = FecNowSeconds();
        st.lastLineTime = st.firstTime;
    }
    st.count++;
    // A line needs at least 11 samples, so a slow stream waits longer than five seconds: at one
    // sample a second the first line comes after 10 s, with a rate of 11 / 10 = 1.100.
    if (st.count > kStatsMinSamples) {
        const double now = FecNowSeconds();
        const double elapsed = now - st.lastLineTime;
        if (elapsed >= kStatsPeriod) {
            FEC_LOG("%.1f-%d:fec_send: %d slic in %3.1f s => %6.3f slice pts \n", now, m_iStreamIndex,
                    st.count, elapsed, st.count / elapsed);
            st.lastLineTime = now;
            st.count = 0;
        }
    }
}

// Follows changes of the system clock: setting it back delays the next statistics line until the
// time has caught up.
double FecPacker::FecNowSeconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1000000.0;
}

}  // namespace TALVO_AVQOS
