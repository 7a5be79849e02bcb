// Threads: the "video encoder" thread runs VidEncProcessThread; the controlling thread
// (recorder, core) runs create, start, stop, reset and destroy.
// Crossing: iStop (atomic). The wrapper, the scale buffer and the current values are changed
// only while the thread is not running; pthread_create and pthread_join order those changes.
#include "VidEncoder.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include <libyuv/scale.h>

#include "resolution.h"
#include "trace.h"

static uint8_t* AllocScaleBuf(int32_t iWidth, int32_t iHeight) {
    size_t bytes = static_cast<size_t>(iWidth) * static_cast<size_t>(iHeight) * 3 / 2;
    return static_cast<uint8_t*>(calloc(1, bytes));
}

static int32_t NeedScale(const VidEncoderParam* p) {
    return (p->iSrcWidth != p->iEncWidth || p->iSrcHeight != p->iEncHeight) ? 1 : 0;
}

static int32_t YuvScale(VidEncoder* pEnc, const uint8_t* pFrame) {
    const VidEncoderParam& p = pEnc->stParam;
    // the captured frame: chroma planes of ceil(W/2) x ceil(H/2) right behind the luma
    const int srcCw = (p.iSrcWidth + 1) / 2;
    const int srcCh = (p.iSrcHeight + 1) / 2;
    const uint8_t* srcY = pFrame;
    const uint8_t* srcU = srcY + static_cast<size_t>(p.iSrcWidth) * p.iSrcHeight;
    const uint8_t* srcV = srcU + static_cast<size_t>(srcCw) * srcCh;
    const size_t lumaSize = static_cast<size_t>(p.iEncWidth) * p.iEncHeight;
    uint8_t* dstY = pEnc->pScaleBuf;
    uint8_t* dstU = dstY + lumaSize;
    uint8_t* dstV = dstY + lumaSize * 5 / 4;
    int r = libyuv::I420Scale(srcY, p.iSrcWidth, srcU, srcCw, srcV, srcCw, p.iSrcWidth,
                              p.iSrcHeight, dstY, p.iEncWidth, dstU, p.iEncWidth / 2, dstV,
                              p.iEncWidth / 2, p.iEncWidth, p.iEncHeight, libyuv::kFilterBox);
    if (r != 0) TRACE("Yuv scale failed, %d\n", r);
    return r;
}

static void* VidEncProcessThread(void* arg) {
    VidEncoder* pEnc = static_cast<VidEncoder*>(arg);
    prctl(PR_SET_NAME, "video encoder", 0, 0, 0);
    UtQueue* pQueue = pEnc->stParam.pFrameQueue;
    uint8_t* pFrame = nullptr;

    // frames queued while the thread was stopped are stale
    while (utpoolGetData(pQueue, &pFrame) > 0) utpoolReleaseData(pQueue, pFrame);

    while (pEnc->iStop.load(std::memory_order_acquire) == 0) {
        if (utpoolGetData(pQueue, &pFrame) <= 0) {
            usleep(10 * 1000);
            continue;
        }
        uint8_t* pPicture = pFrame;
        if (pEnc->iNeedScale) {
            if (YuvScale(pEnc, pFrame) != 0) {
                utpoolReleaseData(pQueue, pFrame);
                continue;
            }
            pPicture = pEnc->pScaleBuf;
        }
        NalUnit* pNals = nullptr;
        int32_t iCount = 0;
        int32_t r = H264Enc_Process(pEnc->pH264Enc, pPicture, &pNals, &iCount);
        if (r != 0) {
            TRACE("H264Enc_Process failed: %d\n", r);
            utpoolReleaseData(pQueue, pFrame);
            continue;
        }
        if (pEnc->stParam.pfnEncodedFrame) pEnc->stParam.pfnEncodedFrame(pNals, iCount);
        // released only now: the capture never overwrites a frame still being used
        utpoolReleaseData(pQueue, pFrame);
    }
    return nullptr;
}

VidEncoder* VidEncoder_Create(const VidEncoderParam* pParam) {
    if (!pParam || !pParam->pFrameQueue) {
        TRACE("VidEncode create failed, paramters illegal");
        return nullptr;
    }
    VidEncoder* pEnc = static_cast<VidEncoder*>(calloc(1, sizeof(VidEncoder)));
    if (!pEnc) {
        TRACE("VidEncoder Create malloc failed");
        return nullptr;
    }
    new (&pEnc->iStop) std::atomic<int32_t>(0);
    if (pParam->iEncoderType != EN_ENC_X264) {
        TRACE("VidEncoder create unknown encoder type:%d\n", pParam->iEncoderType);
        free(pEnc);
        return nullptr;
    }
    pEnc->pH264Enc = H264Enc_Create(pParam->iEncWidth, pParam->iEncHeight, pParam->iRCType,
                                    pParam->iRCValue, pParam->iFrameRate, pParam->iGop);
    if (!pEnc->pH264Enc) {
        TRACE("H264Enc create failed");
        free(pEnc);
        return nullptr;
    }
    pEnc->iNeedScale = NeedScale(pParam);
    pEnc->pScaleBuf = AllocScaleBuf(pParam->iEncWidth, pParam->iEncHeight);
    if (!pEnc->pScaleBuf) {
        TRACE("VidEncoder Create malloc failed");
        H264Enc_Destroy(pEnc->pH264Enc);
        free(pEnc);
        return nullptr;
    }
    pEnc->stParam = *pParam;
    return pEnc;
}

int32_t VidEncoder_Start(VidEncoder* pEnc) {
    if (!pEnc) return -1;
    if (pEnc->iRunning) return 0;  // one thread per encoder
    pEnc->iStop.store(0, std::memory_order_release);
    int r = pthread_create(&pEnc->thread, nullptr, VidEncProcessThread, pEnc);
    if (r != 0) return r;
    pEnc->iRunning = 1;
    return 0;
}

int32_t VidEncoder_Stop(VidEncoder* pEnc) {
    if (!pEnc || !pEnc->iRunning) return 0;
    pEnc->iStop.store(1, std::memory_order_release);
    int r = pthread_join(pEnc->thread, nullptr);
    if (r != 0) return r;
    pEnc->iRunning = 0;
    return 0;
}

int32_t VidEncoder_Reset(VidEncoder* pEnc, const VidEncoderParam* pParam) {
    if (!pEnc || !pParam) return -1;
    VidEncoderParam& cur = pEnc->stParam;
    // a stopped thread (its restart failed) is a change as well: the reset starts it again
    if (pEnc->pH264Enc && pEnc->iRunning && pParam->iEncWidth == cur.iEncWidth &&
        pParam->iEncHeight == cur.iEncHeight && pParam->iFrameRate == cur.iFrameRate &&
        pParam->iGop == cur.iGop && pParam->iRCType == cur.iRCType &&
        pParam->iRCValue == cur.iRCValue) {
        TRACE("no need reset encoder!");
        return 0;
    }
    // Called from the encoder thread itself (inside the callback) the join cannot succeed, and
    // the wrapper in use would be destroyed under it: refused, the encoder goes on as it was.
    if (pEnc->iRunning && pthread_equal(pthread_self(), pEnc->thread)) return -1;
    // A thread that could not be joined may still use the wrapper: nothing is touched.
    if (VidEncoder_Stop(pEnc) != 0) return -1;

    H264Enc_Destroy(pEnc->pH264Enc);
    pEnc->pH264Enc = H264Enc_Create(pParam->iEncWidth, pParam->iEncHeight, pParam->iRCType,
                                    pParam->iRCValue, pParam->iFrameRate, pParam->iGop);
    if (!pEnc->pH264Enc) {
        TRACE("create x264 encoder failed");
        return -1;
    }
    if (pParam->iEncWidth != cur.iEncWidth || pParam->iEncHeight != cur.iEncHeight) {
        uint8_t* pBuf = AllocScaleBuf(pParam->iEncWidth, pParam->iEncHeight);
        if (!pBuf) {
            // no buffer for the new size: the reset fails like a failed encoder creation
            TRACE("VidEncoder reset malloc failed");
            H264Enc_Destroy(pEnc->pH264Enc);
            pEnc->pH264Enc = nullptr;
            return -1;
        }
        free(pEnc->pScaleBuf);
        pEnc->pScaleBuf = pBuf;
    }
    cur.iEncWidth = pParam->iEncWidth;
    cur.iEncHeight = pParam->iEncHeight;
    cur.iFrameRate = pParam->iFrameRate;
    cur.iGop = pParam->iGop;
    cur.iRCType = pParam->iRCType;
    cur.iRCValue = pParam->iRCValue;
    pEnc->iNeedScale = NeedScale(&cur);
    // a thread that cannot start is a failed reset, not a silent encoder
    return VidEncoder_Start(pEnc) == 0 ? 0 : -1;
}

void VidEncoder_Destroy(VidEncoder* pEnc) {
    if (!pEnc) return;
    // freeing under a running thread (one that a reset restarted) would pull the wrapper and
    // the scale buffer from under it
    VidEncoder_Stop(pEnc);
    if (pEnc->pH264Enc) H264Enc_Destroy(pEnc->pH264Enc);
    free(pEnc->pScaleBuf);
    free(pEnc);
}
