// Frame packer: record headers, pad markers, chunk indexes and frame counts for the edge
// lengths, the unwritten bytes, and the refused configurations and arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FramePacker.h"
#include "fec_logcapture.h"

using TALVO_AVQOS::FramePacker;
using TALVO_AVQOS::IFramePacketCallback;

namespace {

// Copies each frame, since the packer builds the next one in the same buffer.
struct Collector : IFramePacketCallback {
    std::vector<std::vector<uint8_t>> frames;
    void OnFramePacket(const uint8_t* frame, int32_t len) override { frames.emplace_back(frame, frame + len); }
};

// Low byte first, without a range check: the caller makes sure that off + 1, or off + 3 for U32,
// lies inside the frame.
int U16(const std::vector<uint8_t>& f, size_t off) { return f[off] | (f[off + 1] << 8); }
uint32_t U32(const std::vector<uint8_t>& f, size_t off) { return uint32_t(U16(f, off)) | (uint32_t(U16(f, off + 2)) << 16); }

// Formats a pointer with %p as the log does, so an expected message can hold an address known just
// at run time.
std::string Ptr(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// The fixed seed gives the same bytes in every run, and varied bytes reveal swapped or repeated
// chunks that a constant fill would hide.
std::vector<uint8_t> Pattern(int len, uint32_t seed) {
    std::vector<uint8_t> v(static_cast<size_t>(len));
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

class FramePackerTest : public testing::Test {
protected:
    void SetUp() override {
        feclog::Install();
        feclog::Take();
    }
};

TEST_F(FramePackerTest, EdgeLengthsAtFrameLength1000) {
    struct Case {
        int len;
        size_t frames;
        int firstRecLen;
        int lastRecLen;
        int padAt;     // offset of the pad marker in the last frame, -1 for none
        int padValue;  // its uint16
    };
    // The first frame holds 1000 - 8 = 992 sample bytes, each further one 996. A pad marker needs
    // at least 8 free bytes, and its value is the free space less 8: 984 bytes end at offset 992
    // and give 0, while 993 bytes end at offset 5 of the second frame and give 995 - 8 = 987. With
    // 985 bytes just 7 are free, so there is no marker.
    const Case cases[] = {
        {992, 1, 1000, 1000, -1, 0},   {985, 1, 993, 993, -1, 0},  {984, 1, 992, 992, 992, 0},
        {993, 2, 1000, 5, 5, 987},     {0, 1, 8, 8, 8, 984},       {254973, 257, 1000, 5, 5, 987},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("L = " + std::to_string(c.len));
        FramePacker packer;
        Collector out;
        packer.SetFrameLen(1000);
        packer.SetFrameCallback(&out);
        const std::vector<uint8_t> sample = Pattern(c.len, uint32_t(c.len));
        // Even lengths are written as key samples and odd ones not, so the table covers both
        // record types, 1 and 2.
        packer.WriteSample(c.len % 2 == 0, sample.data(), c.len);
        ASSERT_EQ(out.frames.size(), c.frames);

        std::vector<uint8_t> joined;
        for (size_t i = 0; i < out.frames.size(); ++i) {
            const std::vector<uint8_t>& f = out.frames[i];
            ASSERT_EQ(f.size(), 1000u);
            int rec;
            if (i == 0) {
                EXPECT_EQ(f[0], c.len % 2 == 0 ? 1 : 2);
                EXPECT_EQ(f[1], 0);
                // The record length counts its own header. Sample bytes therefore run from offset
                // 8 to rec here and from 4 to rec in later frames, whose header has no total
                // length.
                rec = U16(f, 2);
                EXPECT_EQ(rec, c.firstRecLen);
                EXPECT_EQ(U32(f, 4), uint32_t(c.len));
                joined.insert(joined.end(), f.begin() + 8, f.begin() + rec);
            } else {
                EXPECT_EQ(f[0], 3);
                EXPECT_EQ(f[1], i % 256) << "chunk index of frame " << i;
                rec = U16(f, 2);
                joined.insert(joined.end(), f.begin() + 4, f.begin() + rec);
            }
            if (i + 1 < out.frames.size()) {
                EXPECT_EQ(rec, 1000) << "only the last frame may be short";
            }
        }
        // With the headers stripped, the chunks must give back the sample in order.
        EXPECT_EQ(joined, sample);
        const std::vector<uint8_t>& last = out.frames.back();
        EXPECT_EQ(U16(last, 2), c.lastRecLen);
        if (c.padAt >= 0) {
            EXPECT_EQ(last[size_t(c.padAt)], 4);
            EXPECT_EQ(U16(last, size_t(c.padAt) + 2), c.padValue);
        } else {
            // no marker: the bytes behind the record are untouched (still zero in a new packer)
            for (int b = c.lastRecLen; b < 1000; ++b) EXPECT_EQ(last[size_t(b)], 0) << b;
        }
    }
    if (const size_t n = 257; n) {
        // chunk indexes of the 254973-byte sample: 1..255, then 0 in the 257th frame
        FramePacker packer;
        Collector out;
        packer.SetFrameLen(1000);
        packer.SetFrameCallback(&out);
        // 992 + 255 x 996 = 254972, so the last byte needs a 257th frame, the first whose chunk
        // index no longer fits in a byte.
        std::vector<uint8_t> sample(254973, 0x11);
        packer.WriteSample(true, sample.data(), int32_t(sample.size()));
        ASSERT_EQ(out.frames.size(), n);
        EXPECT_EQ(out.frames[255][1], 255);
        EXPECT_EQ(out.frames[256][1], 0);
    }
    EXPECT_TRUE(feclog::Take().empty());
}

// Audio frames: 480 bytes in the first frame, 484 in each further one.
TEST_F(FramePackerTest, FrameCountFollowsTheFormula) {
    // 9 is the shortest length accepted: one sample byte in the first frame and five in each
    // further one.
    for (int F : {488, 1000, 9}) {
        // F - 8 bytes fill the first frame and F - 8 + F - 4 fill two; in both cases one byte more
        // needs another frame.
        for (int len : {0, 1, F - 8, F - 7, F - 8 + F - 4, F - 8 + F - 4 + 1, 1920, 20000}) {
            FramePacker packer;
            Collector out;
            packer.SetFrameLen(F);
            packer.SetFrameCallback(&out);
            std::vector<uint8_t> sample(static_cast<size_t>(len), 0x42);
            packer.WriteSample(false, sample.data(), len);
            // Adding the divisor less one rounds the division up. For F 488 and 1920 bytes it is 1
            // + (1440 + 483) / 484 = 1 + 3 = 4.
            const size_t want = len <= F - 8 ? 1 : 1 + size_t((len - (F - 8) + (F - 4) - 1) / (F - 4));
            EXPECT_EQ(out.frames.size(), want) << "F " << F << " L " << len;
            for (const auto& f : out.frames) EXPECT_EQ(f.size(), size_t(F));
        }
    }
}

// The buffer is not cleared between frames: a short sample leaves the earlier bytes behind its
// record and pad marker, and every sample starts a fresh frame.
TEST_F(FramePackerTest, SamplesNeverShareAFrameAndOldBytesStay) {
    FramePacker packer;
    Collector out;
    packer.SetFrameLen(1000);
    packer.SetFrameCallback(&out);
    // Fills bytes 8 to 999 of the packer's buffer with 0xAA, which then shows what the next frames
    // leave unwritten.
    std::vector<uint8_t> big(992, 0xAA);
    packer.WriteSample(false, big.data(), 992);
    const uint8_t one = 0x5B;
    packer.WriteSample(true, &one, 1);
    packer.WriteSample(false, &one, 1);
    ASSERT_EQ(out.frames.size(), 3u);
    const std::vector<uint8_t>& f = out.frames[1];
    EXPECT_EQ(f[0], 1);
    // 8 header bytes and one sample byte. The marker behind them then holds 991 - 8 = 983.
    EXPECT_EQ(U16(f, 2), 9);
    EXPECT_EQ(U32(f, 4), 1u);
    EXPECT_EQ(f[8], 0x5B);
    EXPECT_EQ(f[9], 4);
    EXPECT_EQ(f[10], 0xAA) << "byte 1 of the pad marker is not written";
    EXPECT_EQ(U16(f, 11), 983);
    for (size_t b = 13; b < 1000; ++b) ASSERT_EQ(f[b], 0xAA) << b;
    // The frame before had 991 bytes free, yet this sample got a new one.
    EXPECT_EQ(out.frames[2][0], 2);

    // WriteSample has handed over its last frame by the time it returns, so neither call finds
    // anything to send.
    packer.Flush();  // nothing pending
    packer.Clear();
    EXPECT_EQ(out.frames.size(), 3u);
}

TEST_F(FramePackerTest, RefusedConfigurationsAndArguments) {
    Collector out;
    {
        FramePacker packer;
        packer.SetFrameCallback(&out);
        // A refused length leaves the packer without one, so the write after it is refused too and
        // reports 0 as the frame length.
        packer.SetFrameLen(1001);
        const uint8_t b[5] = {};
        packer.WriteSample(true, b, 5);
        const auto lines = feclog::Take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[0].text, "ERR:FramePacker::SetFrameLen len[1001] over 1000.\n");
        // The cast makes the expected address that of the callback base, which is the type the
        // packer is given.
        EXPECT_EQ(lines[1].text, "ERR:FramePacker::WriteSample args[0 " + Ptr(static_cast<IFramePacketCallback*>(&out)) + " 5] err.\n");
    }
    {
        FramePacker packer;  // no callback
        packer.SetFrameLen(1000);
        const uint8_t b[5] = {};
        packer.WriteSample(false, b, 5);
        // glibc prints a null pointer as (nil). The three values are frame length, callback and
        // sample length.
        EXPECT_EQ(feclog::TakeTexts(), std::vector<std::string>{"ERR:FramePacker::WriteSample args[1000 (nil) 5] err.\n"});
    }
    // Lengths too short for the first record header are refused like over-long ones.
    for (int len : {8, 1, 0, -4}) {
        FramePacker packer;
        packer.SetFrameCallback(&out);
        packer.SetFrameLen(len);
        // An empty sample with null data is valid in itself, as the end of this test shows, so the
        // refusal comes from the frame length.
        packer.WriteSample(false, nullptr, 0);
        const auto texts = feclog::TakeTexts();
        ASSERT_EQ(texts.size(), 2u) << len;
        EXPECT_EQ(texts[0], "ERR:FramePacker::SetFrameLen len[" + std::to_string(len) + "] under 9.\n");
        EXPECT_EQ(texts[1].rfind("ERR:FramePacker::WriteSample args[0 ", 0), 0u) << texts[1];
    }
    EXPECT_TRUE(out.frames.empty());

    FramePacker packer;
    packer.SetFrameCallback(&out);
    packer.SetFrameLen(1000);
    packer.SetFrameLen(500);  // a second call replaces the buffer (no leak, no overflow)
    std::vector<uint8_t> sample(600, 1);
    packer.WriteSample(true, sample.data(), 600);
    // At 500 the sample splits into 492 + 108 bytes; at the earlier length of 1000 it would have
    // fitted one frame.
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.frames[0].size(), 500u);
    out.frames.clear();

    packer.WriteSample(true, sample.data(), -1);     // negative length
    packer.WriteSample(true, nullptr, 10);           // bytes missing
    EXPECT_TRUE(out.frames.empty());
    const auto texts = feclog::TakeTexts();
    ASSERT_EQ(texts.size(), 2u);
    // The middle of the message holds a pointer, so just the tail with the sample length is
    // compared.
    EXPECT_NE(texts[0].find(" -1] err.\n"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find(" 10] err.\n"), std::string::npos) << texts[1];

    packer.WriteSample(false, nullptr, 0);  // an empty sample is a sample
    ASSERT_EQ(out.frames.size(), 1u);
    // The record is its 8-byte header alone.
    EXPECT_EQ(U16(out.frames[0], 2), 8);
    EXPECT_TRUE(feclog::Take().empty());
}

}  // namespace
