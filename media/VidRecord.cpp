// Threads: none of its own; the core serialises every call on a recorder (GUI thread or TCP
// connection thread). Start and stop create and join the "video capture" thread and then the
// "video encoder" thread; the callback runs on the encoder thread.
#include "VidRecord.h"

#include <cstdlib>

#include "resolution.h"
#include "trace.h"

VidRecord* VidRecord_Open(const VidRecordParam* pParam) {
    if (!pParam) return nullptr;
    VidRecord* pRec = static_cast<VidRecord*>(calloc(1, sizeof(VidRecord)));
    if (!pRec) {
        TRACE("Failed to allocate memory");
        return nullptr;
    }
    // The capture comes first because the encoder needs its screen size and its frame queue; a
    // later failure has to destroy it again.
    pRec->pCapture = VidCapture_Create();
    if (!pRec->pCapture) {
        TRACE("Failed to create video capture");
        free(pRec);
        return nullptr;
    }
    const XcbCapture* pXcb = pRec->pCapture->pXcb;
    int32_t iWidth = 0, iHeight = 0;
    CalcEncodeSize(pParam->iResolution, pParam->iScaleType, pXcb->iWidth, pXcb->iHeight, &iWidth,
                   &iHeight);
    TRACE("VidRecord_Open width:%d height:%d\n", iWidth, iHeight);

    VidEncoderParam stEnc{};
    stEnc.iEncWidth = iWidth;
    stEnc.iEncHeight = iHeight;
    stEnc.iSrcWidth = pXcb->iWidth;
    stEnc.iSrcHeight = pXcb->iHeight;
    stEnc.iFrameRate = pParam->iFrameRate;
    stEnc.iGop = pParam->iGop;
    stEnc.iEncoderType = pParam->iEncoderType;
    stEnc.iRCType = pParam->iRCType;
    stEnc.iRCValue = pParam->iRCValue;
    stEnc.pfnEncodedFrame = pParam->pfnEncodedFrame;
    // The encoder only borrows this queue, which lives in the capture's pool, so the capture
    // object must outlast the encoder thread.
    stEnc.pFrameQueue = pRec->pCapture->pQueue;
    pRec->pEncoder = VidEncoder_Create(&stEnc);
    if (!pRec->pEncoder) {
        TRACE("Failed to create video encoder");
        VidCapture_Destroy(pRec->pCapture);
        free(pRec);
        return nullptr;
    }
    pRec->iScaleType = pParam->iScaleType;
    return pRec;
}

int32_t VidRecord_Start(VidRecord* pRec) {
    if (!pRec) return -1;
    int32_t r = VidCapture_Start(pRec->pCapture);
    if (r != 0) {
        TRACE("VidCapture_Start failed: %d\n", r);
        return -1;
    }
    r = VidEncoder_Start(pRec->pEncoder);
    if (r != 0) {
        TRACE("VidEncoder_Start failed: %d\n", r);
        // Without this the capture would go on filling a queue nobody reads, and the -1 would
        // leave a thread behind.
        VidCapture_Stop(pRec->pCapture);
        return -1;
    }
    return 0;
}

int32_t VidRecord_Stop(VidRecord* pRec) {
    if (!pRec) return 0;
    // The producer ends first. A failure here is traced and the encoder is still stopped; frames
    // left in the queue are thrown away by the encoder thread at its next start.
    int32_t r = VidCapture_Stop(pRec->pCapture);
    if (r != 0) TRACE("VidCapture_Stop failed with error code:%d\n", r);
    r = VidEncoder_Stop(pRec->pEncoder);
    if (r != 0) TRACE("VidEncoder_Stop failed with error code:%d\n", r);
    return 0;
}

int32_t VidRecord_Reset(VidRecord* pRec, const VidResetParam* pParam) {
    if (!pRec || !pRec->pCapture || !pRec->pCapture->pXcb || !pParam) {
        TRACE("VidRecord_Reset parameter is null");
        return -1;
    }
    const XcbCapture* pXcb = pRec->pCapture->pXcb;
    int32_t iWidth = 0, iHeight = 0;
    CalcEncodeSize(pParam->iResolution, pRec->iScaleType, pXcb->iWidth, pXcb->iHeight, &iWidth,
                   &iHeight);
    TRACE("VidRecord_Reset width:%d height:%d\n", iWidth, iHeight);

    // The source size, callback and queue stay zero here: VidEncoder_Reset copies just the encoded
    // size, rate and key-frame settings and decides about scaling from the source size it already
    // holds.
    VidEncoderParam stEnc{};
    stEnc.iEncWidth = iWidth;
    stEnc.iEncHeight = iHeight;
    stEnc.iFrameRate = pParam->iFrameRate;
    stEnc.iGop = pParam->iGop;
    stEnc.iRCType = pParam->iRCType;
    stEnc.iRCValue = pParam->iRCValue;
    // The capture thread runs on meanwhile; frames it queues while the encoder thread is down are
    // discarded when that thread restarts. Changed settings sent from the encoded-frame callback
    // get -1, because the encoder thread cannot join itself.
    if (VidEncoder_Reset(pRec->pEncoder, &stEnc) != 0) {
        TRACE("reset video encoder failed");
        return -1;
    }
    return 0;
}

void VidRecord_Destroy(VidRecord* pRec) {
    if (!pRec) return;
    // VidRecord_Stop has to come first: VidCapture_Destroy joins no thread, and it frees the queue
    // that the encoder thread reads.
    VidCapture_Destroy(pRec->pCapture);
    VidEncoder_Destroy(pRec->pEncoder);
    free(pRec);
}
