// The encoded picture as the encoder hands it on: a table of NAL units, Annex-B start codes
// included, given once per picture to the core's callback on the "video encoder" thread.
#pragma once

#include <cstdint>

struct NalUnit {
    int32_t size;   // bytes of the NAL unit, start code included
    uint8_t* data;  // the NAL unit's bytes, beginning with 00 00 00 01 or 00 00 01
};

// Called once per encoded picture with the picture's table and its count. The table and the
// bytes stay valid only during the call. No user data: the receiver reaches its own state.
typedef void (*EncodedFrameCallback)(NalUnit* pNals, int32_t iCount);
