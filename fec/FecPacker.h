// One FEC stream: samples -> frames (FramePacker) -> FEC packets (FecEncoder) -> datagrams of
// a 4-byte unit header and one packet each, handed to the stream's IFecPackerCallback.
// Datagram: byte 0 = 1 + 16 x packets, byte 1 = (K-1) + 16 x, bytes 2-3 unit sequence
// (uint16 LE), then the packet (2-byte header + frame): 1006 bytes for video, 494 for audio.
#pragma once

#include <cstdint>

#include "FecEncoder.h"
#include "FramePacker.h"

namespace TALVO_AVQOS {

// Receives every finished data unit (bytes valid only during the call).
class IFecPackerCallback {
public:
    virtual void OnDataUnit(int32_t streamIndex, const uint8_t* data, int32_t len) = 0;

protected:
    ~IFecPackerCallback() = default;  // never deleted through this interface
};

class FecPacker : public IFramePacketCallback {
public:
    FecPacker(int32_t streamIndex, int32_t mediaType, int32_t k, int32_t r);
    void OnFramePacket(const uint8_t* frame, int32_t len) override;
    virtual ~FecPacker();
    FecPacker(const FecPacker&) = delete;
    FecPacker& operator=(const FecPacker&) = delete;

    void SetPackerCallback(IFecPackerCallback* cb);
    void WriteVideoSample(const uint8_t* data, int32_t len, bool key);
    void WriteAudioSample(const uint8_t* data, int32_t len, int32_t timestamp);
    void WriteDataUnit(int32_t K, int32_t R, uint16_t seq, const uint8_t* packets, int32_t count,
                       int32_t packetLen);
    void SendDataUnit(const uint8_t* data, int32_t len);
    void PackSample(bool key, const uint8_t* data, int32_t len, int32_t timestamp);
    void UpdateSendStats();
    // Wall-clock seconds (time of day, microsecond resolution).
    static double FecNowSeconds();

private:
    static constexpr int32_t kVideoFrameLen = 1000;
    static constexpr int32_t kAudioFrameLen = 488;
    static constexpr int32_t kUnitBufferLen = 1500;
    static constexpr int32_t kMaxUnitPayload = 1399;

    int32_t m_iStreamIndex = 0;
    int32_t m_iReserved0 = 0;  // printed by the messages, never changed
    int32_t m_iReserved1 = 0;
    uint16_t m_uUnitSeq = 0;
    int32_t m_iMediaType = 0;
    int32_t m_iFrameLen = 0;
    FecEncoder m_encoder;
    uint8_t* m_pOutFrames = nullptr;
    FramePacker m_framePacker;
    int32_t m_iStreamId = 0;
    IFecPackerCallback* m_pCallback = nullptr;
    uint8_t* m_pUnit = nullptr;
};

}  // namespace TALVO_AVQOS
