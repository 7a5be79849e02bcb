// One libx264 encoder set up for low-latency screen casting: one I420 picture in, the
// picture's NAL units (Annex-B) out. Its messages go to the trace without the tag.
#pragma once

#include <cstdint>
#include <x264.h>

#include "NalUnit.h"

#define H264ENC_MAX_NALS 256

struct H264Enc {
    x264_param_t stParam;
    x264_picture_t stPicIn;  // prepared once, reused for every picture
    x264_t* pHandle;
    NalUnit astNals[H264ENC_MAX_NALS];
};

// A new encoder of width x height (multiples of 4) for an EN_RC_TYPE mode and its value, the
// frame rate and the key-frame interval; null on failure (messages printed).
H264Enc* H264Enc_Create(int32_t iWidth, int32_t iHeight, int32_t iRCType, int32_t iRCValue,
                        int32_t iFrameRate, int32_t iGop);

// Encodes one I420 picture of the encoder's size. 0 with the NAL table and its count; -1 when
// the encoder gave no NAL unit; -2 when the encoding failed (also when the picture would need
// more NAL units than the table holds: the picture is dropped). The count is 0 on failure.
// The table stays valid until the next H264Enc_Process or H264Enc_Destroy.
int32_t H264Enc_Process(H264Enc* pEnc, uint8_t* pYuv, NalUnit** ppNals, int32_t* piCount);

// Closes the libx264 encoder when one is open and frees the wrapper; 0 (null is ignored).
int32_t H264Enc_Destroy(H264Enc* pEnc);

// The parameter-filling step of H264Enc_Create (preset, tune, the common and the mode's
// settings, and the mode's message), exposed so the settings can be checked. 0, or -1 for
// values libx264 refuses: an average bitrate of 0 or less, a negative frame rate, an empty size.
int32_t H264Enc_FillParam(x264_param_t* pParam, int32_t iWidth, int32_t iHeight, int32_t iRCType,
                          int32_t iRCValue, int32_t iFrameRate, int32_t iGop);

// The opening step of H264Enc_Create (profile "high", encoder open, input picture) on a filled
// parameter set; null on failure. H264Enc_Create = H264Enc_FillParam + H264Enc_Open.
H264Enc* H264Enc_Open(const x264_param_t* pParam);
