// Frame records (little-endian): first record {type 1 key / 2 other, chunk 0, record length,
// total length} + bytes; continuation {3, chunk index mod 256, record length} + bytes; pad
// marker {4, -, bytes left - 8} behind a sample's last record when 8 or more bytes are left.
#include "FramePacker.h"

#include <algorithm>
#include <cstring>

#include "FecLog.h"

namespace TALVO_AVQOS {

namespace {
constexpr int32_t kMaxFrameLen = 1000;
constexpr int32_t kFirstHeader = 8;
constexpr int32_t kNextHeader = 4;
constexpr int32_t kMinFrameLen = kFirstHeader + 1;  // the first header and one sample byte
constexpr uint8_t kRecKey = 1, kRecOther = 2, kRecNext = 3, kRecPad = 4;

void Put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}
}  // namespace

FramePacker::~FramePacker() { delete[] m_pFrame; }

void FramePacker::SetFrameLen(int32_t len) {
    if (len > kMaxFrameLen) {
        FEC_LOG("ERR:FramePacker::SetFrameLen len[%d] over %d.\n", len, kMaxFrameLen);
        return;
    }
    if (len < kMinFrameLen) {
        FEC_LOG("ERR:FramePacker::SetFrameLen len[%d] under %d.\n", len, kMinFrameLen);
        return;
    }
    // a later call replaces the buffer; a half-filled frame is dropped with the old one
    delete[] m_pFrame;
    m_pFrame = new uint8_t[len]();
    m_iFrameLen = len;
    m_iFill = 0;
}

void FramePacker::SetFrameCallback(IFramePacketCallback* cb) { m_pCallback = cb; }

void FramePacker::WriteSample(bool key, const uint8_t* data, int32_t len) {
    if (m_iFrameLen == 0 || m_pCallback == nullptr || len < 0 || (data == nullptr && len > 0)) {
        FEC_LOG("ERR:FramePacker::WriteSample args[%d %p %d] err.\n", m_iFrameLen,
                static_cast<void*>(m_pCallback), len);
        return;
    }
    const int32_t F = m_iFrameLen;

    int32_t rec = int32_t(std::min<int64_t>(F, int64_t(len) + kFirstHeader));
    m_pFrame[0] = key ? kRecKey : kRecOther;
    m_pFrame[1] = 0;
    Put16(m_pFrame + 2, uint32_t(rec));
    Put32(m_pFrame + 4, uint32_t(len));
    if (rec > kFirstHeader) std::memcpy(m_pFrame + kFirstHeader, data, size_t(rec - kFirstHeader));
    m_iFill = rec;
    int32_t done = rec - kFirstHeader;
    uint32_t chunk = 1;

    while (done < len) {
        Flush();
        const int32_t remaining = len - done;
        rec = int32_t(std::min<int64_t>(F, int64_t(remaining) + kNextHeader));
        m_pFrame[0] = kRecNext;
        m_pFrame[1] = uint8_t(chunk % 256);
        chunk++;
        Put16(m_pFrame + 2, uint32_t(rec));
        std::memcpy(m_pFrame + kNextHeader, data + done, size_t(rec - kNextHeader));
        m_iFill = rec;
        done += rec - kNextHeader;
    }
    Flush();
}

void FramePacker::Flush() {
    if (m_iFill <= 0) return;
    if (m_iFill + 8 <= m_iFrameLen) {
        m_pFrame[m_iFill] = kRecPad;
        Put16(m_pFrame + m_iFill + 2, uint32_t(m_iFrameLen - m_iFill - 8));
    }
    m_pCallback->OnFramePacket(m_pFrame, m_iFrameLen);
    m_iFill = 0;
}

void FramePacker::Clear() { m_iFill = 0; }

}  // namespace TALVO_AVQOS
