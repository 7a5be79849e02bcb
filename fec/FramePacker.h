// Cuts each sample into frames of one fixed length, each starting with a record header that
// lets the receiver join the sample again; a frame never holds parts of two samples.
#pragma once

#include <cstdint>

namespace TALVO_AVQOS {

// Receives every finished frame (all frame-length bytes, valid only during the call).
class IFramePacketCallback {
public:
    virtual void OnFramePacket(const uint8_t* frame, int32_t len) = 0;

protected:
    ~IFramePacketCallback() = default;  // never deleted through this interface
};

class FramePacker {
public:
    FramePacker() = default;
    virtual ~FramePacker();
    FramePacker(const FramePacker&) = delete;
    FramePacker& operator=(const FramePacker&) = delete;

    // Sets the frame length (9..1000) and allocates the zero-filled frame buffer.
    void SetFrameLen(int32_t len);
    void SetFrameCallback(IFramePacketCallback* cb);
    // Cuts one sample into frames and hands all of them on before it returns.
    void WriteSample(bool key, const uint8_t* data, int32_t len);
    // Hands the current frame on, if it holds anything (with a pad marker when 8+ bytes are left).
    void Flush();
    // Forgets the current frame without handing it on.
    void Clear();

private:
    IFramePacketCallback* m_pCallback = nullptr;
    int32_t m_iFrameLen = 0;
    uint8_t* m_pFrame = nullptr;
    int32_t m_iFill = 0;
};

}  // namespace TALVO_AVQOS
