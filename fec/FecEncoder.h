// Counts equal-sized frames into groups of K, puts a 2-byte packet header in front of each and
// adds R Reed-Solomon parity packets per group, sent interleaved with the next group's first
// data packets.
#pragma once

#include <cstdint>

#include "wfec.h"

namespace TALVO_AVQOS {

class FecEncoder {
public:
    FecEncoder() = default;
    virtual ~FecEncoder();
    FecEncoder(const FecEncoder&) = delete;
    FecEncoder& operator=(const FecEncoder&) = delete;

    // Configures K (1..16), R (0..maxr), the frame length and the largest R (maxr <= K);
    // true when the encoder is ready. The same K, frame length and maxr change only R.
    bool AdjustFECParam(int32_t K, int32_t R, int32_t frameLen, int32_t maxr);
    // Encodes one frame: pOutFrames receives packetCount packets of packetLen bytes
    // (frame length + 2) in sending order; at most 2 packets. A refused frame gives 0 packets.
    void Encode(const uint8_t* pData, int32_t DataLen, uint8_t* pOutFrames, int32_t& packetCount,
                int32_t& packetLen);
    int32_t GetK() const { return m_iK; }
    int32_t GetR() const { return m_iN - m_iK; }
    // Frees the group cache and the codec; the configuration and the numbering stay.
    void Release();

private:
    static constexpr int kMaxCacheGroups = 2;

    wfec_code* m_pCodec = nullptr;
    int32_t m_iK = 0;
    int32_t m_iN = 0;
    int32_t m_iMaxR = 0;
    int32_t m_iFrameLen = 0;
    uint8_t** m_pCache[kMaxCacheGroups] = {nullptr, nullptr};
    int32_t m_iCacheGroups = 0;
    uint16_t m_uGroupSeq = 0;
    uint8_t m_uIndex = 0;
};

}  // namespace TALVO_AVQOS
