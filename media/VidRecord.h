// The video pipeline's face to the sender core: one capture object and one encoder at the
// encoded size that CalcEncodeSize gives for the resolution, the capture ratio and the screen.
#pragma once

#include <cstdint>

#include "NalUnit.h"
#include "VidCapture.h"
#include "VidEncoder.h"

// What the core gives VidRecord_Open (read, not kept).
struct VidRecordParam {
    int32_t iEncoderType;  // EN_ENC_TYPE (EN_ENC_X264)
    int32_t iResolution;   // EN_RESOLUTION
    int32_t iScaleType;    // EN_SCALE_TYPE
    int32_t iRCType;       // EN_RC_TYPE
    int32_t iRCValue;
    int32_t iFrameRate;
    int32_t iGop;
    EncodedFrameCallback pfnEncodedFrame;
};

// What the core gives VidRecord_Reset, in the order of the receiver's encoder-reset message.
struct VidResetParam {
    int32_t iResolution;
    int32_t iFrameRate;
    int32_t iGop;
    int32_t iRCType;
    int32_t iRCValue;
};

struct VidRecord {
    VidCapture* pCapture;
    VidEncoder* pEncoder;
    int32_t iScaleType;  // the capture ratio of the open; a reset keeps it
};

// Creates the capture object and the encoder (no thread runs yet), or null.
VidRecord* VidRecord_Open(const VidRecordParam* pParam);
// Starts the capture thread, then the encoder thread; 0, or -1 (no thread left running).
int32_t VidRecord_Start(VidRecord* pRec);
// Stops the capture thread, then the encoder thread; 0 (failures are only traced).
int32_t VidRecord_Stop(VidRecord* pRec);
// New encoder settings and encoded size while the capture goes on; 0, or -1.
int32_t VidRecord_Reset(VidRecord* pRec, const VidResetParam* pParam);
// Destroys the capture object and the encoder and frees the recorder; null is ignored.
void VidRecord_Destroy(VidRecord* pRec);
