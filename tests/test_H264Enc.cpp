/*
 * Drives the libx264 wrapper through its C-style functions and checks settings, trace lines and
 * encoded pictures. The H264EncParam tests read back the x264_param_t that H264Enc_FillParam
 * fills, and some go on to H264Enc_Create to see that both agree. The H264Enc tests pass generated
 * I420 pictures to H264Enc_Process, which returns NAL units in a table inside the encoder, and
 * then decode, measure or count them. A TraceCapture has to exist before the call whose lines it
 * is to catch. The last two tests check the PSNR and decoder helpers that the picture comparison
 * relies on.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "H264Enc.h"
#include "h264decode.h"
#include "resolution.h"
#include "trace_capture.h"

namespace {

// A smooth picture that moves with n: gradients plus a bright square.
I420Picture MakePicture(int w, int h, int n) {
    I420Picture p;
    p.Resize(w, h);
    // The sum wraps at 256, so the gradient is a sawtooth, and each step of n raises it by 3
    // levels.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.Y()[y * w + x] = static_cast<uint8_t>((x + 2 * y + 3 * n) & 0xFF);
    // The remainders keep the corner within 0 to w - 33 and 0 to h - 33, so the 32 x 32 square
    // fits. Both sides must be over 32, or the divisor would be zero or negative.
    int sx = (n * 7) % (w - 32), sy = (n * 5) % (h - 32);
    for (int y = sy; y < sy + 32; ++y)
        for (int x = sx; x < sx + 32; ++x) p.Y()[y * w + x] = 235;
    // Chroma does not depend on n, so the motion is in luma alone. Width and height are taken as
    // even.
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            p.U()[y * (w / 2) + x] = static_cast<uint8_t>(64 + x / 4);
            p.V()[y * (w / 2) + x] = static_cast<uint8_t>(192 - y / 4);
        }
    return p;
}

// Returns the low 5 bits of the byte behind the start code, which is taken as 3 bytes long if the
// third byte is 1 and as 4 otherwise. The caller must know that a start code is there. For
// example, 00 00 00 01 67 gives 7, an SPS.
int NalType(const NalUnit& n) {
    const uint8_t* d = n.data;
    int sc = (d[2] == 1) ? 3 : 4;
    return d[sc] & 0x1F;
}

// Frees the encoder even when a failed ASSERT leaves the test early.
struct EncDeleter {
    void operator()(H264Enc* e) const { H264Enc_Destroy(e); }
};
using EncPtr = std::unique_ptr<H264Enc, EncDeleter>;

}  // namespace

// Settings every mode shares.
TEST(H264EncParam, CommonSettingsInEveryMode) {
    // 0 and 58 are not modes of the wrapper; they go through the fallback, which sets up CRF.
    for (int mode : {int{EN_RC_CRF}, int{EN_RC_ABR}, int{EN_RC_CQP}, 0, 58}) {
        SCOPED_TRACE(mode);
        x264_param_t p;
        int value = mode == EN_RC_ABR ? 6144 : 26;
        ASSERT_EQ(H264Enc_FillParam(&p, 1280, 720, mode, value, 30, 60), 0);
        // Frame threads would hold pictures back. With one thread, no lookahead and no B-frames, a
        // picture comes out of the very call that put it in, which the encoding tests count on.
        EXPECT_EQ(p.i_threads, 1);
        EXPECT_EQ(p.b_sliced_threads, 0);
        EXPECT_EQ(p.i_width, 1280);
        EXPECT_EQ(p.i_height, 720);
        EXPECT_EQ(p.i_level_idc, 42);
        EXPECT_EQ(p.i_keyint_max, 60);
        // Equal limits, with scene-cut detection off, keep key pictures at the fixed interval.
        EXPECT_EQ(p.i_keyint_min, 60);
        EXPECT_EQ(p.i_scenecut_threshold, 0);
        EXPECT_EQ(p.i_bframe, 0);
        EXPECT_EQ(p.b_deblocking_filter, 1);
        EXPECT_EQ(p.i_deblocking_filter_alphac0, 0);
        EXPECT_EQ(p.i_deblocking_filter_beta, 0);
        EXPECT_EQ(p.b_cabac, 1);
        EXPECT_EQ(p.i_log_level, -1);
        EXPECT_EQ(p.analyse.b_transform_8x8, 1);
        EXPECT_EQ(p.analyse.i_me_method, X264_ME_DIA);
        EXPECT_EQ(p.analyse.i_me_range, 48);
        // SPS and PPS are repeated before each key picture, so decoding can start at any of them.
        EXPECT_EQ(p.b_repeat_headers, 1);
        // Gives start codes instead of length prefixes; NalType depends on them.
        EXPECT_EQ(p.b_annexb, 1);
        // With this off, libx264 goes by the frame rate and not by time stamps. The time base of
        // 1/30 second is then one picture.
        EXPECT_EQ(p.b_vfr_input, 0);
        EXPECT_EQ(p.i_fps_num, 30u);
        EXPECT_EQ(p.i_fps_den, 1u);
        EXPECT_EQ(p.i_timebase_num, 1u);
        EXPECT_EQ(p.i_timebase_den, 30u);
        // zerolatency tune
        EXPECT_EQ(p.i_sync_lookahead, 0);
        EXPECT_EQ(p.rc.i_lookahead, 0);
        // preset: ultrafast turns weighted prediction off, veryfast keeps the simple one
        EXPECT_EQ(p.analyse.i_weighted_pred, mode == EN_RC_ABR ? X264_WEIGHTP_NONE : X264_WEIGHTP_SIMPLE);
        // ABR has values of its own for these fields; AbrTable checks them.
        if (mode != EN_RC_ABR) {
            EXPECT_EQ(p.analyse.intra, 3u);
            EXPECT_EQ(p.analyse.inter, 0x33u);
            EXPECT_EQ(p.analyse.i_subpel_refine, 1);
            EXPECT_EQ(p.rc.i_qp_min, 0);
            EXPECT_EQ(p.rc.i_qp_max, 51);
        }
    }
}

// The average bitrate goes to libx264 in kbit/s as given; VBV = 1.2 x, truncated.
TEST(H264EncParam, AbrTable) {
    TraceCapture trace;
    x264_param_t p;
    ASSERT_EQ(H264Enc_FillParam(&p, 1920, 1080, EN_RC_ABR, 6144, 30, 60), 0);
    EXPECT_EQ(p.rc.i_rc_method, X264_RC_ABR);
    EXPECT_EQ(p.rc.i_qp_constant, 0);
    EXPECT_EQ(p.rc.i_qp_min, 16);
    EXPECT_EQ(p.rc.i_qp_max, 52);
    EXPECT_EQ(p.rc.i_qp_step, 4);
    EXPECT_EQ(p.rc.i_bitrate, 6144);
    EXPECT_FLOAT_EQ(p.rc.f_rate_tolerance, 1.0f);
    // 6144 x 1.2 = 7372.8, cut to 7372. The buffer has the same figure, so it holds one second at
    // the peak rate.
    EXPECT_EQ(p.rc.i_vbv_max_bitrate, 7372);
    EXPECT_EQ(p.rc.i_vbv_buffer_size, 7372);
    EXPECT_FLOAT_EQ(p.rc.f_ip_factor, 1.4f);
    EXPECT_EQ(p.rc.b_filler, 0);
    EXPECT_EQ(p.rc.i_aq_mode, X264_AQ_VARIANCE);
    EXPECT_FLOAT_EQ(p.rc.f_aq_strength, 1.0f);
    EXPECT_EQ(p.rc.b_mb_tree, 1);
    EXPECT_EQ(p.rc.i_lookahead, 0);
    EXPECT_FLOAT_EQ(p.rc.f_qcompress, 0.6f);
    EXPECT_EQ(p.i_frame_reference, 1);
    EXPECT_EQ(p.b_intra_refresh, 0);
    EXPECT_EQ(p.i_nal_hrd, 0);
    EXPECT_EQ(p.analyse.intra, 0x12u);
    EXPECT_EQ(p.analyse.inter, 0x12u);
    EXPECT_EQ(p.analyse.i_subpel_refine, 0);
    EXPECT_EQ(p.analyse.b_chroma_me, 1);
    EXPECT_EQ(p.analyse.b_mixed_references, 0);
    EXPECT_EQ(p.analyse.i_trellis, 0);
    EXPECT_EQ(p.analyse.i_chroma_qp_offset, 0);
    EXPECT_EQ(p.analyse.b_psy, 1);
    EXPECT_FLOAT_EQ(p.analyse.f_psy_rd, 1.0f);
    EXPECT_FLOAT_EQ(p.analyse.f_psy_trellis, 0.0f);
    // FillParam writes this line itself, before an encoder is opened.
    EXPECT_TRUE(trace.HasLine("-----x264_encoder_open abr 6144 kbps...\n"));
}

TEST(H264EncParam, CqpAndCrfTables) {
    TraceCapture trace;
    x264_param_t p;
    ASSERT_EQ(H264Enc_FillParam(&p, 1280, 720, EN_RC_CQP, 23, 30, 60), 0);
    EXPECT_EQ(p.rc.i_rc_method, X264_RC_CQP);
    // In CQP the given value is the fixed quantiser; in ABR and CRF this field stays 0.
    EXPECT_EQ(p.rc.i_qp_constant, 23);
    EXPECT_EQ(p.rc.i_qp_min, 0);
    EXPECT_EQ(p.rc.i_qp_max, 51);
    EXPECT_EQ(p.rc.i_qp_step, 4);
    EXPECT_FLOAT_EQ(p.rc.f_qcompress, 0.9f);
    EXPECT_EQ(p.rc.i_aq_mode, X264_AQ_VARIANCE);
    EXPECT_FLOAT_EQ(p.rc.f_aq_strength, 0.3f);
    EXPECT_FLOAT_EQ(p.rc.f_ip_factor, 1.4f);
    // Unlike the ABR and CRF lines, this one has neither the value nor a line break.
    EXPECT_TRUE(trace.HasLine("-----x264_encoder_open cqp ..."));

    x264_param_t crf;
    ASSERT_EQ(H264Enc_FillParam(&crf, 1280, 720, EN_RC_CRF, 26, 30, 60), 0);
    EXPECT_EQ(crf.rc.i_rc_method, X264_RC_CRF);
    EXPECT_EQ(crf.rc.i_qp_constant, 0);
    // The given value becomes the rate factor, a float.
    EXPECT_FLOAT_EQ(crf.rc.f_rf_constant, 26.0f);
    EXPECT_EQ(crf.rc.i_qp_min, 0);
    EXPECT_EQ(crf.rc.i_qp_max, 51);
    EXPECT_FLOAT_EQ(crf.rc.f_qcompress, 1.0f);
    EXPECT_EQ(crf.rc.i_aq_mode, X264_AQ_VARIANCE);
    EXPECT_FLOAT_EQ(crf.rc.f_aq_strength, 0.3f);
    EXPECT_TRUE(trace.HasLine("-----x264_encoder_open crf 26...\n"));

    // unknown modes are set up exactly like CRF
    for (int mode : {0, 58}) {
        x264_param_t other;
        ASSERT_EQ(H264Enc_FillParam(&other, 1280, 720, mode, 26, 30, 60), 0);
        // Compares the raw bytes, padding included, so it holds as long as FillParam leaves no
        // byte of the struct unset.
        EXPECT_EQ(memcmp(&other, &crf, sizeof crf), 0) << mode;
    }
}

// Values at and past the edges: refused cleanly or clamped to what libx264 takes.
TEST(H264EncParam, RateControlValueEdges) {
    struct Case {
        int mode, value;
        bool ok;
        int bitrate, vbv;  // ABR only
    };
    // ABR refuses values below 1. A rate of 5 gives a VBV of 6, and 1 gives 1.2, cut to 1. INT_MAX
    // is held at 1789569: its VBV is 2147482, and 2147482 x 1000 still fits an int, while 1789570
    // would give 2147484, which times 1000 does not.
    const Case cases[] = {
        {EN_RC_ABR, 0, false, 0, 0},
        {EN_RC_ABR, -1, false, 0, 0},
        {EN_RC_ABR, INT_MIN, false, 0, 0},
        {EN_RC_ABR, 1, true, 1, 1},
        {EN_RC_ABR, 5, true, 5, 6},
        {EN_RC_ABR, INT_MAX, true, 1789569, 2147482},
        {EN_RC_CRF, INT_MAX, true, 0, 0},
        {EN_RC_CQP, 51, true, 0, 0},
    };
    // A plain grey I420 picture: one full-size plane and two of a quarter of its size, hence 3 /
    // 2.
    std::vector<uint8_t> yuv(320 * 240 * 3 / 2, 128);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.value);
        TraceCapture trace;
        x264_param_t p;
        EXPECT_EQ(H264Enc_FillParam(&p, 320, 240, c.mode, c.value, 30, 60), c.ok ? 0 : -1);
        if (c.mode == EN_RC_ABR && c.ok) {
            EXPECT_EQ(p.rc.i_bitrate, c.bitrate);
            EXPECT_EQ(p.rc.i_vbv_max_bitrate, c.vbv);
            EXPECT_EQ(p.rc.i_vbv_buffer_size, c.vbv);
            // The product is formed in 64 bits, so the check itself cannot overflow.
            EXPECT_LE(int64_t{p.rc.i_vbv_max_bitrate} * 1000, int64_t{INT_MAX});
        }
        if (c.mode == EN_RC_CRF) {
            // INT_MAX is clamped to 51 instead of being refused.
            EXPECT_FLOAT_EQ(p.rc.f_rf_constant, 51.0f);
        }
        if (c.mode == EN_RC_ABR && !c.ok) {
            // refused as an encoder open that fails: its mode line, then the open error
            EXPECT_EQ(trace.Take(),
                      (std::vector<std::string>{"-----x264_encoder_open abr " + std::to_string(c.value) +
                                                    " kbps...\n",
                                                "x264_encoder_open error"}));
        }
        // Create must agree with FillParam: a refused value gives null, and an accepted one gives
        // an encoder that really takes a picture.
        EncPtr enc(H264Enc_Create(320, 240, c.mode, c.value, 30, 60));
        EXPECT_EQ(enc != nullptr, c.ok);
        if (!enc) continue;
        NalUnit* nals = nullptr;
        int count = -1;
        EXPECT_EQ(H264Enc_Process(enc.get(), yuv.data(), &nals, &count), 0);
        EXPECT_GT(count, 0);
    }
}

TEST(H264EncParam, RefusedSizesAndFrameRates) {
    struct Case {
        int w, h, mode, value, fps;
        const char* modeLine;
    };
    const Case cases[] = {
        {0, 240, EN_RC_CRF, 26, 30, "-----x264_encoder_open crf 26...\n"},
        {320, -4, EN_RC_CQP, 23, 30, "-----x264_encoder_open cqp ..."},
        {320, 240, EN_RC_ABR, 6144, -1, "-----x264_encoder_open abr 6144 kbps...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modeLine);
        TraceCapture trace;
        EXPECT_EQ(H264Enc_Create(c.w, c.h, c.mode, c.value, c.fps, 60), nullptr);
        // Compares the whole trace. The mode line comes first even though the size or frame rate
        // is what gets refused, and the open error follows it.
        EXPECT_EQ(trace.Take(), (std::vector<std::string>{c.modeLine, "x264_encoder_open error"}));
    }
    // lossless is not in the "high" profile: the profile step refuses it, the wrapper is freed
    EXPECT_EQ(H264Enc_Create(320, 240, EN_RC_CRF, 0, 30, 60), nullptr);
    // A quantiser of 0 is lossless as well, so CQP fails at the same step.
    EXPECT_EQ(H264Enc_Create(320, 240, EN_RC_CQP, 0, 30, 60), nullptr);
    // odd key-frame intervals and a frame rate of 0 are left to libx264, which copes
    for (int gop : {0, -1, INT_MAX}) {
        // The frame rate is 0 in each round, so both odd settings are tried together.
        EncPtr enc(H264Enc_Create(320, 240, EN_RC_CRF, 26, 0, gop));
        EXPECT_NE(enc, nullptr) << gop;
    }
}

TEST(H264Enc, CreateTracesAndStartsWithHeaders) {
    TraceCapture trace;
    EncPtr enc(H264Enc_Create(320, 240, EN_RC_ABR, 6144, 30, 60));
    ASSERT_NE(enc, nullptr);
    EXPECT_TRUE(trace.HasLine("-----x264_encoder_open abr 6144 kbps...\n"));
    EXPECT_TRUE(trace.HasLine("x264 initialize ok "));
    // the encoder really got the kbit/s figure
    EXPECT_EQ(enc->stParam.rc.i_bitrate, 6144);
}

// Key pictures every iGop pictures, each with SPS and PPS first; every picture decodes to
// its input within a PSNR bound; the decoder helper gives the same pictures whatever the cut.
TEST(H264Enc, KeyPicturesHeadersAndDecode) {
    // 25 pictures at an interval of 10 put key pictures at 0, 10 and 20.
    const int w = 320, h = 240, gop = 10, n = 25;
    for (int mode : {int{EN_RC_CRF}, int{EN_RC_ABR}, int{EN_RC_CQP}}) {
        SCOPED_TRACE(mode);
        int value = mode == EN_RC_ABR ? 6144 : mode == EN_RC_CRF ? 26 : 23;
        EncPtr enc(H264Enc_Create(w, h, mode, value, 30, gop));
        ASSERT_NE(enc, nullptr);
        // Two decoders get the same stream, one in whole pictures and the other NAL unit by NAL
        // unit.
        H264Decoder perPicture, perNal;
        ASSERT_TRUE(perPicture.Ok());
        // 0 lifts the limit on kept pictures; all 25 are read back after the loop.
        perPicture.SetMaxKept(0);
        perNal.SetMaxKept(0);
        std::vector<I420Picture> inputs;
        for (int i = 0; i < n; ++i) {
            inputs.push_back(MakePicture(w, h, i));
            NalUnit* nals = nullptr;
            int count = 0;
            ASSERT_EQ(H264Enc_Process(enc.get(), inputs.back().data.data(), &nals, &count), 0);
            ASSERT_GT(count, 0);
            // The table belongs to the encoder and is used again by the next call, so the units
            // are joined and fed within this round.
            ASSERT_EQ(nals, enc->astNals);
            std::vector<int> types;
            for (int k = 0; k < count; ++k) {
                // The unit must be longer than a start code, and the start code is checked before
                // NalType relies on it.
                ASSERT_GT(nals[k].size, 4);
                ASSERT_TRUE(nals[k].data[0] == 0 && nals[k].data[1] == 0 &&
                            (nals[k].data[2] == 1 || (nals[k].data[2] == 0 && nals[k].data[3] == 1)));
                types.push_back(NalType(nals[k]));
            }
            bool key = (i % gop) == 0;
            if (key) {
                // SPS, PPS and at least one slice. Other units such as SEI may stand between them,
                // so the first two types and the last are checked.
                ASSERT_GE(types.size(), 3u);
                EXPECT_EQ(types[0], 7) << "picture " << i;
                EXPECT_EQ(types[1], 8) << "picture " << i;
                EXPECT_EQ(types.back(), 5) << "picture " << i;
            } else {
                for (int t : types) {
                    EXPECT_NE(t, 7) << "picture " << i;
                    EXPECT_NE(t, 5) << "picture " << i;
                }
                EXPECT_EQ(types.back(), 1) << "picture " << i;
            }
            std::vector<uint8_t> au = JoinNalUnits(nals, count);
            // One picture comes out for each one fed, so neither the encoder nor the decoder lags
            // behind.
            EXPECT_EQ(perPicture.FeedAccessUnit(au.data(), au.size()), 1) << "picture " << i;
            // A single NAL unit need not complete a picture, so this decoder's output is counted
            // after the Flush below.
            for (int k = 0; k < count; ++k) perNal.Feed(nals[k].data, static_cast<size_t>(nals[k].size));
        }
        perPicture.Flush();
        perNal.Flush();
        EXPECT_EQ(perPicture.Errors(), 0);
        EXPECT_EQ(perNal.Errors(), 0);
        ASSERT_EQ(perPicture.Pictures().size(), static_cast<size_t>(n));
        ASSERT_EQ(perNal.Pictures().size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const I420Picture& got = perPicture.Pictures()[i];
            ASSERT_EQ(got.width, w);
            ASSERT_EQ(got.height, h);
            // Encoding is lossy, so the input is matched within a bound. The two decoders read the
            // same bytes and must agree exactly.
            EXPECT_GT(PsnrI420(inputs[i], got), 35.0) << "picture " << i;
            EXPECT_EQ(got.data, perNal.Pictures()[i].data) << "picture " << i;
        }
    }
}

// The mended bitrate: a rate of 300 kbit/s really limits the stream to about that.
TEST(H264Enc, AbrHoldsTheBitrateInKbps) {
    const int w = 320, h = 240, fps = 30, n = 90;
    EncPtr enc(H264Enc_Create(w, h, EN_RC_ABR, 300, fps, 60));
    ASSERT_NE(enc, nullptr);
    // The fixed seed gives the same noise in each run.
    std::mt19937 rng(7);
    std::vector<uint8_t> yuv(w * h * 3 / 2);
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
        I420Picture pic = MakePicture(w, h, i);
        // Halving and adding 64 gives 64 to 191, and the noise adds up to 23, so the result stays
        // at 214 or below and does not wrap.
        for (size_t k = 0; k < yuv.size(); ++k)  // moving picture with mild noise
            yuv[k] = static_cast<uint8_t>(pic.data[k] / 2 + 64 + static_cast<int>(rng() % 24));
        NalUnit* nals = nullptr;
        int count = 0;
        ASSERT_EQ(H264Enc_Process(enc.get(), yuv.data(), &nals, &count), 0);
        for (int k = 0; k < count; ++k) bytes += static_cast<size_t>(nals[k].size);
    }
    // Bytes to kbit, over 90 / 30 = 3 seconds: 112500 bytes would be exactly 300 kbit/s.
    double kbps = bytes * 8.0 / 1000.0 / (static_cast<double>(n) / fps);
    // noise at this size needs tens of Mbit/s unconstrained; ×1024 would not limit it at all
    printf("ABR 300 kbit/s gave %.0f kbit/s\n", kbps);
    // Three seconds are short for rate control to settle, so the bounds are wide: 90 to 600
    // kbit/s.
    EXPECT_LT(kbps, 300 * 2.0);
    EXPECT_GT(kbps, 300 * 0.3);
}

// A picture that needs more NAL units than the table holds is dropped, never written past it.
TEST(H264Enc, NalTableNeverOverflows) {
    const int w = 320, h = 240;  // 300 macroblocks
    // One macroblock per slice needs 300 slices and 3 more units, 303 in all, which is over the
    // table's 256. Two per slice need 150 + 3 = 153, which fit.
    for (int mbsPerSlice : {1, 2}) {
        SCOPED_TRACE(mbsPerSlice);
        TraceCapture trace;
        x264_param_t p;
        ASSERT_EQ(H264Enc_FillParam(&p, w, h, EN_RC_CRF, 26, 30, 60), 0);
        // Create offers no way to change a single parameter, so FillParam and Open are called
        // apart here.
        p.i_slice_max_mbs = mbsPerSlice;  // one slice, and so one NAL unit, per 1 or 2 macroblocks
        EncPtr enc(H264Enc_Open(&p));
        ASSERT_NE(enc, nullptr);
        I420Picture pic = MakePicture(w, h, 0);
        NalUnit* nals = nullptr;
        // Starts at -1 to show that the count is set to 0 for a dropped picture.
        int count = -1;
        int r = H264Enc_Process(enc.get(), pic.data.data(), &nals, &count);
        if (mbsPerSlice == 1) {
            EXPECT_EQ(r, -2);
            EXPECT_EQ(count, 0);
            EXPECT_TRUE(trace.HasLine("x264 picture has 303 NAL units, more than 256\n"));
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(count, 153);  // SPS, PPS, SEI and 150 slices
        }
    }
}

TEST(H264Enc, NullArguments) {
    NalUnit* nals = nullptr;
    int count = 5;
    // The count is reset even without an encoder, so a caller that loops over the units does
    // nothing.
    EXPECT_EQ(H264Enc_Process(nullptr, nullptr, &nals, &count), -2);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(H264Enc_Destroy(nullptr), 0);
    EXPECT_EQ(H264Enc_FillParam(nullptr, 320, 240, EN_RC_CRF, 26, 30, 60), -1);
    EXPECT_EQ(H264Enc_Open(nullptr), nullptr);
}

TEST(H264Decode, PsnrHelper) {
    I420Picture a = MakePicture(64, 48, 0), b = a;
    // Equal pictures have no error and their PSNR would be infinite; the helper returns 100
    // instead.
    EXPECT_EQ(PsnrI420(a, b), 100.0);
    // Flipping one bit changes the byte by 16 up or down. The square, 256, spread over 4608 bytes
    // gives about 60.7 dB, and over the 3072 luma bytes about 58.9 dB.
    b.data[0] ^= 0x10;  // one byte off by 16 in 4608
    double expect = 10.0 * std::log10(255.0 * 255.0 / (256.0 / a.data.size()));
    EXPECT_NEAR(PsnrI420(a, b), expect, 1e-9);
    EXPECT_NEAR(PsnrY(a, b), 10.0 * std::log10(255.0 * 255.0 / (256.0 / (64 * 48))), 1e-9);
    I420Picture c = MakePicture(64, 44, 0);
    // -1 marks pictures of different sizes, which cannot be compared.
    EXPECT_EQ(PsnrI420(a, c), -1.0);
}

TEST(H264Decode, GarbageCountsErrors) {
    H264Decoder dec;
    // a slice NAL unit without any SPS/PPS before it
    std::vector<uint8_t> bad = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x00, 0x12};
    dec.FeedAccessUnit(bad.data(), bad.size());
    // Flush comes first, so data the decoder still holds back is dealt with before the errors are
    // counted.
    dec.Flush();
    EXPECT_GT(dec.Errors(), 0);
    EXPECT_TRUE(dec.Pictures().empty());
}
