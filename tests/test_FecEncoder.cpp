// FEC group encoder: the interleaved parity schedule and its packet headers, parity contents
// (against the test side's generator), group number wrap, R = 0, refused configurations.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FecEncoder.h"
#include "fec_depacketizer.h"
#include "fec_logcapture.h"

using TALVO_AVQOS::FecEncoder;

namespace {

// One packet taken apart by Encode below; `frame` is what follows the two header bytes, so it is
// as long as the frame that was encoded, for data and parity alike.
struct Packet {
    int group;
    bool last;
    int index;
    std::vector<uint8_t> frame;
};

// Gives the tests a parser for the encoder's output, distinguishable input frames and an
// independently computed parity to compare with.
class FecEncoderTest : public testing::Test {
protected:
    void SetUp() override {
        feclog::Install();
        // Empties the captured log, so that the exact comparisons of log texts see only lines from
        // the running test.
        feclog::Take();
    }
    // One Encode call; the packets it returns, parsed.
    std::vector<Packet> Encode(FecEncoder& enc, const std::vector<uint8_t>& frame) {
        // Room for a parity and a data packet, each two bytes longer than the frame, plus 16 spare
        // bytes: 2020 for a frame of 1000.
        std::vector<uint8_t> out(2 * (frame.size() + 2) + 16, 0);
        // Starting at -1 means a count that is never written runs the loop zero times; an empty
        // result therefore covers that as well as a count of 0.
        int32_t count = -1, plen = -1;
        enc.Encode(frame.data(), int32_t(frame.size()), out.data(), count, plen);
        std::vector<Packet> pkts;
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(plen, int32_t(frame.size()) + 2);
            const uint8_t* p = out.data() + size_t(i) * size_t(plen);
            // The header is 16 bits, low byte first: group in bits 0-9, the last flag in bit 10,
            // index in bits 11-15. Bytes 01 94 give 0x9401: group 1, last set, index 18.
            const int h = p[0] | (p[1] << 8);
            pkts.push_back({h & 1023, ((h >> 10) & 1) != 0, h >> 11, std::vector<uint8_t>(p + 2, p + plen)});
        }
        return pkts;
    }
    // Byte i*7 alone would repeat every 256 bytes; adding i >> 8 shifts each block by one. For n =
    // 1, byte 0 is 131 and byte 256 is 132, so misplaced blocks show up.
    static std::vector<uint8_t> FrameFor(int n, size_t len) {
        std::vector<uint8_t> f(len);
        for (size_t i = 0; i < len; ++i) f[i] = uint8_t(n * 131 + i * 7 + (i >> 8));
        return f;
    }
    // Multiplies each data frame by its coefficient in the generator row and XORs the products
    // bytewise. Parity rows are counted after the data rows, so with K = 16 the first is row 16.
    // `data` must hold at least k frames of equal length.
    static std::vector<uint8_t> Parity(int k, int row, const std::vector<std::vector<uint8_t>>& data) {
        const std::vector<uint8_t> coef = fectest::GeneratorRow(k, row);
        std::vector<uint8_t> out(data[0].size(), 0);
        for (int i = 0; i < k; ++i)
            for (size_t b = 0; b < out.size(); ++b) out[b] ^= fectest::GfMulSlow(coef[size_t(i)], data[size_t(i)][b]);
        return out;
    }
};

TEST_F(FecEncoderTest, K16R3ScheduleHeadersAndParity) {
    FecEncoder enc;
    ASSERT_TRUE(enc.AdjustFECParam(16, 3, 1000, 3));
    EXPECT_EQ(feclog::TakeTexts(),
              (std::vector<std::string>{
                  "WAR:FecEncoder::AdjustFECParam reset fec!Old Param[K:0 R:0 len:0], New Param[K:16 R:3 len:1000]\n",
                  "INF:FecEncoder::AdjustFECParam k[16] r[3] maxr[3] framelen[1000]!\n"}));
    EXPECT_EQ(enc.GetK(), 16);
    EXPECT_EQ(enc.GetR(), 3);

    std::vector<std::vector<uint8_t>> frames;
    // Three whole groups and four calls of the next: the last group's parity is sent in calls 49
    // to 51, and call 52 must carry none.
    for (int call = 1; call <= 16 * 3 + 4; ++call) {
        frames.push_back(FrameFor(call, 1000));
        const std::vector<Packet> pkts = Encode(enc, frames.back());
        // Parity trails by one group and goes out one packet per call. Call 18 gives g = 1, i = 1:
        // data index 1 of group 1, preceded by parity index 17 of group 0.
        const int g = (call - 1) / 16, i = (call - 1) % 16;
        const bool parityDue = g > 0 && i < 3;
        ASSERT_EQ(pkts.size(), parityDue ? 2u : 1u) << "call " << call;
        // Data comes after any parity in the output, so back() is the data packet in both cases.
        const Packet& d = pkts.back();
        EXPECT_EQ(d.group, g);
        EXPECT_EQ(d.index, i);
        EXPECT_FALSE(d.last) << "the last index of a K16/R3 group is a parity packet";
        EXPECT_EQ(d.frame, frames.back());
        if (parityDue) {
            const Packet& p = pkts.front();
            EXPECT_EQ(p.group, g - 1) << "call " << call;
            EXPECT_EQ(p.index, 16 + i);
            EXPECT_EQ(p.last, i == 2) << "call " << call;
            // The K frames of the previous group; for g = 1 these are frames[0] to frames[15].
            const std::vector<std::vector<uint8_t>> group(frames.begin() + (g - 1) * 16, frames.begin() + g * 16);
            EXPECT_EQ(p.frame, Parity(16, 16 + i, group)) << "call " << call;
        }
    }
    EXPECT_TRUE(feclog::Take().empty());
}

TEST_F(FecEncoderTest, GroupNumberWrapsAt1024) {
    FecEncoder enc;
    ASSERT_TRUE(enc.AdjustFECParam(16, 3, 16, 3));
    std::vector<uint8_t> frame(16, 0x3C);
    // Fills groups 0 to 1023. The next call opens group 1024, which the ten header bits show as 0,
    // while its parity still belongs to group 1023.
    for (int n = 0; n < 1024 * 16; ++n) Encode(enc, frame);
    std::vector<Packet> pkts = Encode(enc, frame);  // group 1024, index 0
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0].group, 1023);
    EXPECT_EQ(pkts[0].index, 16);
    EXPECT_EQ(pkts[1].group, 0);
    EXPECT_EQ(pkts[1].index, 0);
    // Holds because the coefficients of this parity row XOR to 1, so sixteen equal frames combine
    // to the frame itself.
    EXPECT_EQ(pkts[0].frame, frame) << "equal frames give equal parity";
}

TEST_F(FecEncoderTest, NoParityWithR0) {
    FecEncoder enc;
    // R is 0 but maxr is 2, so frames are still encoded; with maxr 0 they are refused, as
    // RefusedConfigurations shows.
    ASSERT_TRUE(enc.AdjustFECParam(16, 0, 100, 2));
    EXPECT_EQ(enc.GetR(), 0);
    std::vector<uint8_t> frame(100, 1);
    for (int n = 0; n < 16 * 3; ++n) {
        const std::vector<Packet> pkts = Encode(enc, frame);
        ASSERT_EQ(pkts.size(), 1u);
        EXPECT_EQ(pkts[0].index, n % 16);
        // Without parity the group ends at its last data packet, index 15.
        EXPECT_EQ(pkts[0].last, n % 16 == 15);
    }
}

// A second configuration with the same K, frame length and maxr changes only R.
TEST_F(FecEncoderTest, SecondConfigurationChangesOnlyR) {
    FecEncoder enc;
    ASSERT_TRUE(enc.AdjustFECParam(4, 3, 50, 3));
    std::vector<uint8_t> frame(50, 9);
    for (int n = 0; n < 6; ++n) Encode(enc, frame);  // group 1, index 2 is next
    feclog::Take();
    ASSERT_TRUE(enc.AdjustFECParam(4, 1, 50, 3));
    // The reset warning is absent: the group position and the cached frames carry on.
    EXPECT_EQ(feclog::TakeTexts(), std::vector<std::string>{"INF:FecEncoder::AdjustFECParam k[4] r[1] maxr[3] framelen[50]!\n"});
    EXPECT_EQ(enc.GetR(), 1);
    std::vector<Packet> pkts = Encode(enc, frame);
    // Under R = 3 this call would also have carried parity index 6 of group 0; with R = 1 parity
    // is due only at index 0.
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].group, 1);
    EXPECT_EQ(pkts[0].index, 2);
    // Takes index 3 and completes group 1.
    Encode(enc, frame);
    pkts = Encode(enc, frame);  // group 2, index 0: parity 4 of group 1, now the last
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0].group, 1);
    EXPECT_EQ(pkts[0].index, 4);
    EXPECT_TRUE(pkts[0].last);
    EXPECT_EQ(Encode(enc, frame).size(), 1u);
}

TEST_F(FecEncoderTest, RefusedConfigurations) {
    struct Case {
        int k, r, len, maxr;
    };
    // K below and above its range, R above maxr, R negative, length zero, then maxr 17 with a
    // valid R and with R equal to it.
    const Case bad[] = {{0, 3, 1000, 3}, {17, 3, 1000, 3}, {16, 4, 1000, 3}, {16, -1, 1000, 2},
                        {16, 3, 0, 3},   {16, 3, 1000, 17}, {16, 17, 1000, 17}};
    for (const Case& c : bad) {
        FecEncoder enc;
        EXPECT_FALSE(enc.AdjustFECParam(c.k, c.r, c.len, c.maxr));
        char want[160];
        std::snprintf(want, sizeof want,
                      "ERR:FecEncoder::AdjustFECParam Args[K:%d R:%d FrameDataLen:%d maxr:%d] Error!\n", c.k, c.r,
                      c.len, c.maxr);
        // The error is the only line, so these arguments are refused before the reset warning is
        // logged.
        EXPECT_EQ(feclog::TakeTexts(), std::vector<std::string>{want});
        std::vector<uint8_t> frame(1000, 0);
        EXPECT_TRUE(Encode(enc, frame).empty());
        feclog::Take();
    }
    {
        // Three parity packets at one per call outlast the two calls of the next group.
        FecEncoder enc;  // maxr above K needs a third cache group
        EXPECT_FALSE(enc.AdjustFECParam(2, 1, 100, 3));
        const std::vector<std::string> texts = feclog::TakeTexts();
        ASSERT_EQ(texts.size(), 2u);
        // The reset line prints maxr after "R:", hence 3 although r is 1.
        EXPECT_EQ(texts[0], "WAR:FecEncoder::AdjustFECParam reset fec!Old Param[K:0 R:0 len:0], New Param[K:2 R:3 len:100]\n");
        EXPECT_EQ(texts[1], "ERR:FecEncoder::AdjustFECParam CacheGroup[3] over 2!\n");
        std::vector<uint8_t> frame(100, 0);
        EXPECT_TRUE(Encode(enc, frame).empty());
    }  // destroyed safely
    {
        // a configuration refused after a good one leaves no codec; the good numbers given
        // again configure the encoder afresh instead of carrying on without a codec
        FecEncoder enc;
        std::vector<uint8_t> frame(100, 0);
        ASSERT_TRUE(enc.AdjustFECParam(2, 1, 100, 2));
        EXPECT_EQ(Encode(enc, frame).size(), 1u);
        EXPECT_FALSE(enc.AdjustFECParam(2, 1, 100, 3));
        EXPECT_TRUE(Encode(enc, frame).empty());
        EXPECT_TRUE(enc.AdjustFECParam(2, 1, 100, 2));
        const std::vector<Packet> pkts = Encode(enc, frame);
        ASSERT_EQ(pkts.size(), 1u);
        // Had the earlier position survived, this frame would be index 1, since one was encoded
        // before the refusal.
        EXPECT_EQ(pkts[0].group, 0);
        EXPECT_EQ(pkts[0].index, 0);
        feclog::Take();
    }
    {
        FecEncoder enc;  // maxr 0: no codec, every frame refused
        EXPECT_TRUE(enc.AdjustFECParam(4, 0, 100, 0));
        std::vector<uint8_t> frame(100, 0);
        EXPECT_TRUE(Encode(enc, frame).empty());
    }
}

TEST_F(FecEncoderTest, WrongFrameLengthKeepsTheIndex) {
    FecEncoder enc;
    ASSERT_TRUE(enc.AdjustFECParam(16, 3, 1000, 3));
    std::vector<uint8_t> frame(1000, 1), shorter(999, 1);
    Encode(enc, frame);
    feclog::Take();
    std::vector<uint8_t> out(2 * 1002);
    // A nonzero start shows that the refused call itself sets the count to 0.
    int32_t count = 5, plen = 0;
    enc.Encode(shorter.data(), 999, out.data(), count, plen);
    EXPECT_EQ(count, 0);
    const std::vector<std::string> texts = feclog::TakeTexts();
    ASSERT_EQ(texts.size(), 1u);
    // rfind from position 0 is a prefix test; the pointer values in the line vary, so only the
    // fixed pieces around them are compared.
    EXPECT_EQ(texts[0].rfind("ERR:FecEncoder::Encode Args[pData:", 0), 0u);
    EXPECT_NE(texts[0].find(" DataLen:999 FrameLen:1000 pOutFrames:"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("] Error!\n"), std::string::npos);
    enc.Encode(nullptr, 1000, out.data(), count, plen);
    EXPECT_EQ(count, 0);
    enc.Encode(frame.data(), 1000, nullptr, count, plen);
    EXPECT_EQ(count, 0);
    // One line for each of the two null-pointer calls.
    EXPECT_EQ(feclog::Take().size(), 2u);
    const std::vector<Packet> pkts = Encode(enc, frame);
    ASSERT_EQ(pkts.size(), 1u);
    // Only the first, accepted frame advanced the index; the three refused calls did not.
    EXPECT_EQ(pkts[0].index, 1);
}

}  // namespace
