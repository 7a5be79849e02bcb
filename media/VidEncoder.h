// The consumer half of the video pipeline: the "video encoder" thread takes each frame from
// the capture's frame queue, scales it to the encoded size when that differs from the screen
// size (box filter), encodes it and hands the NAL units to the callback.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "H264Enc.h"
#include "NalUnit.h"
#include "queuepool.h"

struct VidEncoderParam {
    int32_t iEncWidth;     // encoded picture, a multiple of 4
    int32_t iEncHeight;
    int32_t iSrcWidth;     // captured frame (the screen)
    int32_t iSrcHeight;
    int32_t iFrameRate;
    int32_t iGop;          // key-frame interval
    int32_t iEncoderType;  // EN_ENC_TYPE; only EN_ENC_X264
    int32_t iRCType;       // EN_RC_TYPE
    int32_t iRCValue;
    EncodedFrameCallback pfnEncodedFrame;  // or null: pictures are encoded and dropped
    UtQueue* pFrameQueue;
};

struct VidEncoder {
    VidEncoderParam stParam;     // the current values
    H264Enc* pH264Enc;           // null after a failed reset
    int32_t iNeedScale;          // 1 when the source size differs from the encoded size
    uint8_t* pScaleBuf;          // iEncWidth x iEncHeight x 3 / 2 bytes, zeroed
    pthread_t thread;
    int32_t iRunning;            // 1 while the thread exists (controlling thread only)
    std::atomic<int32_t> iStop;  // 0 run, 1 stop
};

// A new encoder (thread not running), or null.
VidEncoder* VidEncoder_Create(const VidEncoderParam* pParam);
// Clears the stop flag and starts the thread; 0, or the error of the thread creation.
int32_t VidEncoder_Start(VidEncoder* pEnc);
// Sets the stop flag and joins the thread; 0 (at once when it does not run), or the join error.
int32_t VidEncoder_Stop(VidEncoder* pEnc);
// New size and encoder settings (iEncWidth, iEncHeight, iFrameRate, iGop, iRCType, iRCValue
// only): 0, also when nothing changed; -1 when the new encoder cannot be made, and the thread
// then stays stopped with no encoder; -1 with nothing changed when called on the encoder thread
// (from the callback) or when the thread cannot be joined.
int32_t VidEncoder_Reset(VidEncoder* pEnc, const VidEncoderParam* pParam);
// Destroys the wrapper, frees the scale buffer and the encoder; null is ignored. Thread stopped.
void VidEncoder_Destroy(VidEncoder* pEnc);
