/*
 * Fills a libx264 parameter set for one of three rate-control modes, opens an encoder with it and
 * turns I420 pictures into NAL units, one picture per call. The settings are layered: preset
 * first, then FillCommon, then the mode's filler. A later layer overrides an earlier one, so the
 * order matters. H264Enc_Create and H264Enc_Open both end in OpenFilled, which frees the wrapper
 * if opening fails. Nothing here takes a lock, so calls on one encoder must not overlap.
 */
#include "H264Enc.h"

#include <climits>
#include <cstdlib>

#include "resolution.h"
#include "trace.h"

// libx264 counts rates in kbit/s and multiplies the VBV figures by 1000 in int arithmetic,
// so no VBV figure may exceed INT_MAX / 1000; the bitrate is held where 1.2 x still fits.
static const int64_t kMaxVbvKbps = INT_MAX / 1000;
// Works out to 2147483 * 10 / 12 = 1789569; FillAbr's 1.2 x then gives 2147482, just inside the
// VBV limit.
static const int64_t kMaxBitrateKbps = kMaxVbvKbps * 10 / 12;

static void FillCommon(x264_param_t* p, int32_t iWidth, int32_t iHeight, int32_t iFrameRate,
                       int32_t iGop) {
    // A single thread, with the sliced threads of the zerolatency tune switched off, so no frame
    // threading delays a picture.
    p->i_threads = 1;
    p->b_sliced_threads = 0;
    p->i_width = iWidth;
    p->i_height = iHeight;
    p->i_level_idc = 42;
    // With equal bounds and scene-cut detection off, key frames come at a fixed distance: with
    // iGop 60, pictures 0, 60, 120.
    p->i_keyint_max = iGop;
    p->i_keyint_min = iGop;
    p->i_scenecut_threshold = 0;
    p->i_bframe = 0;
    p->b_deblocking_filter = 1;
    p->i_deblocking_filter_alphac0 = 0;
    p->i_deblocking_filter_beta = 0;
    p->b_cabac = 1;
    p->i_log_level = X264_LOG_NONE;
    p->analyse.intra = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8;
    p->analyse.inter = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16 |
                       X264_ANALYSE_PSUB8x8;
    p->analyse.b_transform_8x8 = 1;
    p->analyse.i_me_method = X264_ME_DIA;
    p->analyse.i_me_range = 48;
    p->analyse.i_subpel_refine = 1;
    p->b_repeat_headers = 1;  // SPS and PPS before every key frame: the core starts at an SPS
    p->b_annexb = 1;
    // Constant frame rate: rate control goes by the fps fields, not by timestamps, and one
    // timebase tick is one picture.
    p->b_vfr_input = 0;
    p->i_fps_num = static_cast<uint32_t>(iFrameRate);
    p->i_fps_den = 1;
    p->i_timebase_num = 1;
    p->i_timebase_den = static_cast<uint32_t>(iFrameRate);
}

// Must run after FillCommon, some of whose analysis settings it replaces. A value of 0 or less
// returns -1 before anything is written.
static int32_t FillAbr(x264_param_t* p, int32_t iRCValue) {
    if (iRCValue <= 0) return -1;
    int64_t bitrate = iRCValue;
    if (bitrate > kMaxBitrateKbps) bitrate = kMaxBitrateKbps;
    int64_t vbv = bitrate * 12 / 10;  // 1.2 x, truncated
    p->rc.i_rc_method = X264_RC_ABR;
    p->rc.i_qp_constant = 0;
    p->rc.i_qp_min = 16;
    p->rc.i_qp_max = 52;
    p->rc.i_qp_step = 4;
    p->rc.i_bitrate = static_cast<int>(bitrate);
    p->rc.f_rate_tolerance = 1.0f;
    // Peak rate and buffer size are equal, so the buffer holds one second at the peak rate: 4000
    // kbit/s gives 4800 for both.
    p->rc.i_vbv_max_bitrate = static_cast<int>(vbv);
    p->rc.i_vbv_buffer_size = static_cast<int>(vbv);
    p->rc.f_ip_factor = 1.4f;
    p->rc.b_filler = 0;
    p->rc.i_aq_mode = X264_AQ_VARIANCE;
    p->rc.f_aq_strength = 1.0f;
    p->rc.b_mb_tree = 1;
    p->rc.i_lookahead = 0;
    p->rc.f_qcompress = 0.6f;
    p->i_frame_reference = 1;
    p->b_intra_refresh = 0;
    p->i_nal_hrd = X264_NAL_HRD_NONE;
    p->analyse.intra = X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16;
    p->analyse.inter = X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16;
    p->analyse.i_subpel_refine = 0;
    p->analyse.b_chroma_me = 1;
    p->analyse.b_mixed_references = 0;
    p->analyse.i_trellis = 0;
    p->analyse.i_chroma_qp_offset = 0;
    p->analyse.b_psy = 1;
    p->analyse.f_psy_rd = 1.0f;
    p->analyse.f_psy_trellis = 0.0f;
    return 0;
}

static void FillCqp(x264_param_t* p, int32_t iRCValue) {
    p->rc.i_rc_method = X264_RC_CQP;
    p->rc.i_qp_constant = iRCValue;
    p->rc.i_qp_min = 0;
    p->rc.i_qp_max = 51;
    p->rc.i_qp_step = 4;
    p->rc.f_qcompress = 0.9f;
    p->rc.i_aq_mode = X264_AQ_VARIANCE;
    p->rc.f_aq_strength = 0.3f;
    // Gives key frames a QP about 3 below the constant one, since 6 * log2(1.4) is roughly 2.9.
    p->rc.f_ip_factor = 1.4f;
}

// Like FillCqp, this sets no VBV limit, so picture sizes follow the content; only FillAbr bounds
// the rate.
static void FillCrf(x264_param_t* p, int32_t iRCValue) {
    p->rc.i_rc_method = X264_RC_CRF;
    p->rc.i_qp_constant = 0;
    // libx264 caps the rate factor at 51 itself, but converts it to int before that
    p->rc.f_rf_constant = static_cast<float>(iRCValue > 51 ? 51 : iRCValue);
    p->rc.i_qp_min = 0;
    p->rc.i_qp_max = 51;
    p->rc.f_qcompress = 1.0f;
    p->rc.i_aq_mode = X264_AQ_VARIANCE;
    p->rc.f_aq_strength = 0.3f;
}

int32_t H264Enc_FillParam(x264_param_t* pParam, int32_t iWidth, int32_t iHeight, int32_t iRCType,
                          int32_t iRCValue, int32_t iFrameRate, int32_t iGop) {
    if (!pParam) return -1;
    // libx264 refuses these only after it has allocated (and then leaks) a little: they are
    // refused here, with the lines of a refusing encoder open
    bool refused = iWidth <= 0 || iHeight <= 0 || iFrameRate < 0;
    // Resets the whole structure to defaults before applying the preset, so it has to come before
    // the fillers.
    x264_param_default_preset(pParam, iRCType == EN_RC_ABR ? "ultrafast" : "veryfast",
                              "zerolatency");
    FillCommon(pParam, iWidth, iHeight, iFrameRate, iGop);
    if (iRCType == EN_RC_ABR) {
        TracePlain("-----x264_encoder_open abr %d kbps...\n", iRCValue);
        if (FillAbr(pParam, iRCValue) != 0) refused = true;
    } else if (iRCType == EN_RC_CQP) {
        FillCqp(pParam, iRCValue);
        TracePlain("-----x264_encoder_open cqp ...");
    } else {
        // Any mode other than ABR and CQP is treated as CRF.
        FillCrf(pParam, iRCValue);
        TracePlain("-----x264_encoder_open crf %d...\n", iRCValue);
    }
    if (refused) {
        TracePlain("x264_encoder_open error");
        return -1;
    }
    return 0;
}

// Profile, encoder and input picture of a wrapper whose parameters are filled; frees the
// wrapper and answers null on failure.
static H264Enc* OpenFilled(H264Enc* pEnc) {
    // The High profile has no lossless coding, so a CQP or CRF value of 0 fails here.
    if (x264_param_apply_profile(&pEnc->stParam, "high") != 0) {
        free(pEnc);
        return nullptr;
    }
    pEnc->pHandle = x264_encoder_open(&pEnc->stParam);
    if (!pEnc->pHandle) {
        TracePlain("x264_encoder_open error");
        free(pEnc);
        return nullptr;
    }
    // Only sets defaults and allocates no planes; H264Enc_Process points them at the caller's
    // buffer, so there is no picture to clean up later.
    x264_picture_init(&pEnc->stPicIn);
    TracePlain("x264 initialize ok ");
    return pEnc;
}

H264Enc* H264Enc_Create(int32_t iWidth, int32_t iHeight, int32_t iRCType, int32_t iRCValue,
                        int32_t iFrameRate, int32_t iGop) {
    H264Enc* pEnc = static_cast<H264Enc*>(calloc(1, sizeof(H264Enc)));
    if (!pEnc) {
        TracePlain("H264Enc_Create failed !");
        return nullptr;
    }
    if (H264Enc_FillParam(&pEnc->stParam, iWidth, iHeight, iRCType, iRCValue, iFrameRate, iGop) != 0) {
        free(pEnc);
        return nullptr;
    }
    // OpenFilled takes over the wrapper and frees it on failure, so it must not be freed again
    // here.
    return OpenFilled(pEnc);
}

H264Enc* H264Enc_Open(const x264_param_t* pParam) {
    if (!pParam) return nullptr;
    H264Enc* pEnc = static_cast<H264Enc*>(calloc(1, sizeof(H264Enc)));
    if (!pEnc) {
        TracePlain("H264Enc_Create failed !");
        return nullptr;
    }
    pEnc->stParam = *pParam;
    return OpenFilled(pEnc);
}

int32_t H264Enc_Process(H264Enc* pEnc, uint8_t* pYuv, NalUnit** ppNals, int32_t* piCount) {
    // Cleared before the checks, so every failing return leaves a count of 0; *ppNals is written
    // only on success.
    if (piCount) *piCount = 0;
    if (!pEnc || !pEnc->pHandle || !pYuv || !ppNals || !piCount) return -2;

    const int w = pEnc->stParam.i_width;
    const int h = pEnc->stParam.i_height;
    x264_picture_t* in = &pEnc->stPicIn;
    in->img.i_csp = X264_CSP_I420;
    in->img.i_plane = 3;
    in->i_type = X264_TYPE_AUTO;
    in->i_qpplus1 = X264_QP_AUTO;
    in->opaque = nullptr;
    in->img.plane[0] = pYuv;
    // The planes lie back to back without padding. For 1280x720, U starts at 921600 and V at
    // 921600 * 5 / 4 = 1152000, so pYuv must hold 1382400 bytes.
    const size_t lumaSize = static_cast<size_t>(w) * h;
    in->img.plane[1] = pYuv + lumaSize;
    in->img.plane[2] = pYuv + lumaSize * 5 / 4;
    in->img.i_stride[0] = w;
    in->img.i_stride[1] = w / 2;
    in->img.i_stride[2] = w / 2;

    x264_picture_t out;
    x264_picture_init(&out);
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    int r = x264_encoder_encode(pEnc->pHandle, &nals, &nalCount, in, &out);
    if (r < 0) return -2;
    if (nalCount <= 0 || !nals) return -1;
    // The table has a fixed size; a picture that does not fit is dropped whole rather than
    // handed on with NAL units missing.
    if (nalCount > H264ENC_MAX_NALS) {
        TracePlain("x264 picture has %d NAL units, more than %d\n", nalCount, H264ENC_MAX_NALS);
        return -2;
    }
    // Only pointers are copied: the payload bytes stay in libx264's memory, which the next encode
    // call reuses.
    for (int i = 0; i < nalCount; ++i) {
        pEnc->astNals[i].size = nals[i].i_payload;
        pEnc->astNals[i].data = nals[i].p_payload;
    }
    *ppNals = pEnc->astNals;
    *piCount = nalCount;
    return 0;
}

int32_t H264Enc_Destroy(H264Enc* pEnc) {
    if (!pEnc) return 0;
    // Closing also releases the payload memory astNals points into, so a table handed out earlier
    // must no longer be read.
    if (pEnc->pHandle) x264_encoder_close(pEnc->pHandle);
    free(pEnc);
    return 0;
}
