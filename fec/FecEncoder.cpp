// Packet header (uint16, little-endian): bits 0-9 group mod 1024, bit 10 last of group,
// bits 11-15 index (< K data, >= K parity). The last cache slot holds the current group, the
// older slot the group whose parity goes out with the current group's first R frames.
#include "FecEncoder.h"

#include <cstring>

#include "FecLog.h"

namespace TALVO_AVQOS {

namespace {
constexpr int32_t kMaxK = 16;
constexpr int32_t kMaxR = 16;

// The index fits its 5 bits because K and maxr are at most 16, giving 0..31. Group 5, last, index
// 5 makes 5 + 1024 + 10240 = 11269, stored as bytes 0x05 0x2C.
void PutHeader(uint8_t* p, uint32_t group, bool last, uint32_t index) {
    const uint32_t h = (group & 1023u) | (last ? 1u << 10 : 0u) | (index << 11);
    p[0] = uint8_t(h);
    p[1] = uint8_t(h >> 8);
}
}  // namespace

FecEncoder::~FecEncoder() { Release(); }

bool FecEncoder::AdjustFECParam(int32_t K, int32_t R, int32_t frameLen, int32_t maxr) {
    if (!(K >= 1 && K <= kMaxK && R >= 0 && R <= kMaxR && R <= maxr && frameLen >= 1 && maxr >= 0 &&
          maxr <= kMaxR)) {
        FEC_LOG("ERR:FecEncoder::AdjustFECParam Args[K:%d R:%d FrameDataLen:%d maxr:%d] Error!\n", K,
                R, frameLen, maxr);
        return false;
    }
    // An encoder left without a cache by a refused configuration is configured afresh.
    if (!(K == m_iK && frameLen == m_iFrameLen && maxr == m_iMaxR && m_iCacheGroups > 0)) {
        FEC_LOG("WAR:FecEncoder::AdjustFECParam reset fec!Old Param[K:%d R:%d len:%d], New "
                "Param[K:%d R:%d len:%d]\n",
                m_iK, m_iMaxR, m_iFrameLen, K, maxr, frameLen);
        // Must run before m_iK changes: Release frees as many rows per table as the old m_iK says.
        Release();
        // One slot for the current group plus maxr / K rounded up for groups still owing parity. K
        // 4 with maxr 2 gives (2 + 8 - 1) / 4 = 2; maxr 5 gives 3 and is refused.
        m_iCacheGroups = (maxr + 2 * K - 1) / K;
        if (m_iCacheGroups > kMaxCacheGroups) {
            FEC_LOG("ERR:FecEncoder::AdjustFECParam CacheGroup[%d] over %d!\n", m_iCacheGroups,
                    kMaxCacheGroups);
            m_iCacheGroups = 0;
            return false;
        }
        if (maxr > 0) {
            // Built for the largest R, so a later change of R up to maxr keeps the codec, the
            // cache and the numbering.
            m_pCodec = wfec_new(K, K + maxr);
            if (m_pCodec == nullptr) {
                FEC_LOG("ERR:FecEncoder::AdjustFECParam wfec_new(%d,%d) Fail!\n", K, K + maxr);
                m_iCacheGroups = 0;
                return false;
            }
        }
        m_iMaxR = maxr;
        m_iK = K;
        m_iFrameLen = frameLen;
        m_uGroupSeq = 0;
        m_uIndex = 0;
    }
    // Takes effect at once, even in mid-group, because Encode compares each parity index with
    // m_iN.
    m_iN = K + R;
    FEC_LOG("INF:FecEncoder::AdjustFECParam k[%d] r[%d] maxr[%d] framelen[%d]!\n", K, R, maxr,
            frameLen);
    return true;
}

void FecEncoder::Encode(const uint8_t* pData, int32_t DataLen, uint8_t* pOutFrames,
                        int32_t& packetCount, int32_t& packetLen) {
    if (m_pCodec == nullptr || pData == nullptr || pOutFrames == nullptr || DataLen != m_iFrameLen) {
        FEC_LOG("ERR:FecEncoder::Encode Args[pData:%p DataLen:%d FrameLen:%d pOutFrames:%p Fec:%p] "
                "Error!\n",
                static_cast<const void*>(pData), DataLen, m_iFrameLen, static_cast<void*>(pOutFrames),
                static_cast<void*>(m_pCodec));
        packetCount = 0;
        return;
    }
    packetLen = m_iFrameLen + 2;
    packetCount = 0;
    const size_t frameLen = size_t(m_iFrameLen);

    if (m_iCacheGroups > 1) {
        uint8_t**& cur = m_pCache[m_iCacheGroups - 1];
        // The () zeroes the row pointers; the next line and Release rely on null for rows not yet
        // made.
        if (cur == nullptr) cur = new uint8_t*[size_t(m_iK)]();
        if (cur[m_uIndex] == nullptr) cur[m_uIndex] = new uint8_t[frameLen];
        std::memcpy(cur[m_uIndex], pData, frameLen);
        for (int j = 0; j <= m_iCacheGroups - 2; j++) {
            const int age = m_iCacheGroups - 1 - j;
            // With K 4 and R 2, frames 0 and 1 carry parity 4 and 5 of the group before; frame 2
            // gives 6, which is not below m_iN, so its data goes out alone. The first group finds
            // no older table and sends no parity.
            const int p = m_uIndex + m_iK * age;
            if (m_pCache[j] == nullptr || p >= m_iN) continue;
            uint8_t* out = pOutFrames + size_t(packetCount) * size_t(packetLen);
            // When the 16-bit counter has wrapped to 0, 0 - 1 masks to 1023, the number the group
            // before was sent with.
            PutHeader(out, uint32_t(m_uGroupSeq - age), p == m_iN - 1, uint32_t(p));
            wfec_encode(m_pCodec, m_pCache[j], out + 2, p, m_iFrameLen);
            packetCount++;
        }
    }

    uint8_t* out = pOutFrames + size_t(packetCount) * size_t(packetLen);
    // A data packet is the last of its group only when R is 0; otherwise the bit belongs to the
    // last parity packet.
    PutHeader(out, m_uGroupSeq, m_uIndex == m_iN - 1, m_uIndex);
    std::memcpy(out + 2, pData, frameLen);
    packetCount++;

    if (++m_uIndex == m_iK) {
        m_uGroupSeq++;
        m_uIndex = 0;
        if (m_iCacheGroups > 1) {
            // The full group moves to the older slot, and the table whose parity is done becomes
            // the current one, its rows overwritten instead of allocated again.
            uint8_t** first = m_pCache[0];
            for (int i = 0; i < m_iCacheGroups - 1; i++) m_pCache[i] = m_pCache[i + 1];
            m_pCache[m_iCacheGroups - 1] = first;
        }
    }
}

void FecEncoder::Release() {
    for (uint8_t**& table : m_pCache) {
        if (table == nullptr) continue;
        for (int i = 0; i < m_iK; i++) delete[] table[i];
        delete[] table;
        table = nullptr;
    }
    if (m_pCodec != nullptr) {
        wfec_free(m_pCodec);
        m_pCodec = nullptr;
    }
}

}  // namespace TALVO_AVQOS
