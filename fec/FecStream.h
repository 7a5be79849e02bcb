// The flat face of the FEC packetizer: up to 32 streams keyed by index, each turning samples
// (H.264 NAL units with their start codes, or PCM chunks) into self-describing datagrams that
// come back one by one through the stream's data-unit callback.
#pragma once

#include <cstdint>

enum FecMediaType : int32_t {
    FEC_MEDIA_AUDIO = 1,
    FEC_MEDIA_VIDEO = 2,
};

// Receives each finished datagram; the bytes are valid only during the call.
typedef void (*FecDataUnitCallback)(int32_t streamIndex, const uint8_t* data, int32_t len);
// Receives the library's messages (always level 3; printf-style format and arguments).
typedef void (*FecLogCallback)(int32_t level, const char* fmt, ...);

// Makes (or re-makes) stream streamIndex. 0, or -1 for an index outside 0..31 or a media type
// other than 1 and 2 (an old stream on that index is gone in any case).
int32_t FecCreate(int32_t streamIndex, int32_t mediaType, int32_t k, int32_t r);
// Deletes the stream, flushing nothing. 0, or -1 for an index outside 0..31.
int32_t FecDestroy(int32_t streamIndex);
// Packs one sample; its datagrams reach the data-unit callback before the call returns.
// -1 for an index outside 0..31, else 0 whatever happened to the sample.
int32_t FecWriteSample(int32_t streamIndex, int32_t mediaType, int32_t keyFlag, const uint8_t* data,
                       int32_t len, int32_t timestamp);
// Stores the stream's datagram callback (before or after FecCreate). 0, or -1 for a bad index.
int32_t FecSetDataUnitCallback(int32_t streamIndex, FecDataUnitCallback cb);
// Installs the process-wide log sink; the first function installed stays for good.
void FecSetLogCallback(FecLogCallback cb);
// The library's way back to the flat callbacks. Always 0.
int32_t FecDispatchDataUnit(int32_t streamIndex, const uint8_t* data, int32_t len);
