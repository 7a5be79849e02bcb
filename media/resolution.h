// Resolution, capture-ratio, rate-control and encoder-type codes, and the encoded picture size
// that the recorder encodes at and the core reports to the receiver (both must agree).
#pragma once

#include <cstdint>

// Resolution box codes; any other value is treated as EN_RES_1080P.
enum EN_RESOLUTION {
    EN_RES_2160P = 4,  // 3840 x 2160
    EN_RES_1080P = 5,  // 1920 x 1080
    EN_RES_720P = 6,   // 1280 x 720
    EN_RES_480P = 7,   // 720 x 480
};

// Capture-ratio codes; any other value is treated as EN_SCALE_NATIVE.
enum EN_SCALE_TYPE {
    EN_SCALE_NATIVE = 0,  // the screen's own aspect ("Original")
    EN_SCALE_4_3 = 1,
    EN_SCALE_16_10 = 2,
    EN_SCALE_16_9 = 3,
};

// Rate-control codes.
enum EN_RC_TYPE {
    EN_RC_CRF = 55,
    EN_RC_ABR = 56,
    EN_RC_CQP = 57,
};

// Encoder-type codes; x264 is the only encoder.
enum EN_ENC_TYPE {
    EN_ENC_X264 = 0,
};

// Writes the box of a resolution code (1920 x 1080 for an unknown code).
void GetResolutionSize(int32_t iResolution, int32_t* piWidth, int32_t* piHeight);

// Writes the encoded size: the capture ratio fitted inside both the resolution's box and the
// screen, each side rounded down to a multiple of 4, the smaller fit per side. The arithmetic
// is single precision on purpose: the receiver is told the same size the encoder uses.
void CalcEncodeSize(int32_t iResolution, int32_t iScaleType, int32_t iScreenWidth,
                    int32_t iScreenHeight, int32_t* piWidth, int32_t* piHeight);
