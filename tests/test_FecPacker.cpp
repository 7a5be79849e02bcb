// FEC packer: the datagram layout for video and audio, the unit sequence, the parity order,
// R = 0, the media-type checks, the lifecycle messages and the send statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FecPacker.h"
#include "FecStream.h"
#include "fec_depacketizer.h"
#include "fec_logcapture.h"

using TALVO_AVQOS::FecPacker;
using TALVO_AVQOS::IFecPackerCallback;

namespace {

// Keeps a copy of each unit beside the stream index it came with, so entry i of both vectors
// describes the same datagram.
struct Units : IFecPackerCallback {
    std::vector<std::vector<uint8_t>> units;
    std::vector<int> streams;
    void OnDataUnit(int32_t streamIndex, const uint8_t* data, int32_t len) override {
        streams.push_back(streamIndex);
        units.emplace_back(data, data + len);
    }
};

// The 16-bit unit number, low byte first.
int Seq(const std::vector<uint8_t>& u) { return u[2] | (u[3] << 8); }
// The packet header, low byte first: index in the top 5 bits, group in the low 10, and bit 10
// between them. Index 16 of group 0 is 16 << 11 = 0x8000, stored as 0x00 0x80; index 0 of group 1
// is plain 1.
int Hdr(const std::vector<uint8_t>& u) { return u[4] | (u[5] << 8); }
int Index(const std::vector<uint8_t>& u) { return Hdr(u) >> 11; }
int Group(const std::vector<uint8_t>& u) { return Hdr(u) & 1023; }

class FecPackerTest : public testing::Test {
protected:
    void SetUp() override {
        // The log sink is shared by the whole process, so lines left by earlier tests, such as the
        // Destroy messages of their packers, are thrown away before the test body runs.
        feclog::Install();
        feclog::Take();
    }
};

TEST_F(FecPackerTest, VideoDatagrams) {
    Units out;
    {
        // The inner block ends the packer before the checks below, so its Destroy message can be
        // read while out still lives.
        FecPacker packer(3, FEC_MEDIA_VIDEO, 16, 3);
        packer.SetPackerCallback(&out);
        EXPECT_EQ(feclog::TakeTexts(),
                  (std::vector<std::string>{
                      "WAR:FecEncoder::AdjustFECParam reset fec!Old Param[K:0 R:0 len:0], New Param[K:16 R:3 len:1000]\n",
                      "INF:FecEncoder::AdjustFECParam k[16] r[3] maxr[3] framelen[1000]!\n",
                      "INF:FecPacker Create,type[2].\n"}));
        // The first record header takes 8 of the frame's 1000 bytes, so 992 sample bytes fill one
        // frame exactly.
        std::vector<uint8_t> nal(992 * 1, 0x21);  // one frame per sample
        for (int n = 0; n < 16; ++n) packer.WriteVideoSample(nal.data(), int32_t(nal.size()), n == 0);
        ASSERT_EQ(out.units.size(), 16u);
        packer.WriteVideoSample(nal.data(), int32_t(nal.size()), false);  // the 17th frame
        // The new frame brings two units: one parity unit of the finished group goes out ahead of
        // the frame's own. Parity is spread over the frames that follow, not sent in a burst.
        ASSERT_EQ(out.units.size(), 18u);
        EXPECT_EQ(Index(out.units[16]), 16);
        EXPECT_EQ(Group(out.units[16]), 0);
        EXPECT_EQ(Index(out.units[17]), 0);
        EXPECT_EQ(Group(out.units[17]), 1);
        // 992 bytes in the first frame and 996 in each later one make 201 frames, which takes the
        // checks after the block over many groups and their parity units.
        std::vector<uint8_t> big(200000, 0x77);
        packer.WriteVideoSample(big.data(), int32_t(big.size()), true);
        // Byte 6 is the first one behind the 6-byte unit head, and in a data unit it is the record
        // type: 1 starts a key sample, 2 any other.
        EXPECT_EQ(out.units[0][6], 1) << "key sample";
        EXPECT_EQ(out.units[1][6], 2);
    }
    EXPECT_EQ(feclog::TakeTexts(), std::vector<std::string>{"INF:FecPacker Destroy,type[2] to[0,0].\n"});
    for (size_t i = 0; i < out.units.size(); ++i) {
        const std::vector<uint8_t>& u = out.units[i];
        // 6 bytes of head plus the 1000-byte frame. Parity units have the same size and take their
        // numbers from the same count.
        ASSERT_EQ(u.size(), 1006u);
        EXPECT_EQ(u[0], 0x11);
        EXPECT_EQ(u[1], 0x2F);
        EXPECT_EQ(Seq(u), int(i));
        EXPECT_EQ(out.streams[i], 3);
    }
}

TEST_F(FecPackerTest, AudioDatagrams) {
    Units out;
    FecPacker packer(4, FEC_MEDIA_AUDIO, 16, 3);
    packer.SetPackerCallback(&out);
    EXPECT_EQ(feclog::TakeTexts().back(), "INF:FecPacker Create,type[1].\n");
    std::vector<uint8_t> chunk(1920, 0);
    for (int n = 0; n < 40; ++n) packer.WriteAudioSample(chunk.data(), 1920, n * 480);
    // 1920 bytes take 4 frames of 488: 160 frames, 10 groups, parity of the first 9 sent
    ASSERT_EQ(out.units.size(), 160u + 9 * 3);
    int parity = 0;
    for (size_t i = 0; i < out.units.size(); ++i) {
        const std::vector<uint8_t>& u = out.units[i];
        ASSERT_EQ(u.size(), 494u);
        EXPECT_EQ(u[0], 0x11);
        EXPECT_EQ(u[1], 0x2F);
        EXPECT_EQ(Seq(u), int(i));
        // A parity unit has computed bytes where a data unit has its record type, so byte 6 is not
        // checked there.
        if (Index(u) >= 16) {
            ++parity;
            continue;
        }
        // WriteAudioSample takes no key flag, so type 2 must not turn up; 3 marks the second and
        // later frames of a sample.
        EXPECT_TRUE(u[6] == 1 || u[6] == 3) << "audio samples are key samples; unit " << i;
    }
    EXPECT_GT(parity, 0);
    // Forty samples are past the ten that the statistics line needs, so this silence also relies
    // on the loop taking less than 5 seconds.
    EXPECT_TRUE(feclog::Take().empty());
}

TEST_F(FecPackerTest, NoParityWithR0) {
    Units out;
    FecPacker packer(5, FEC_MEDIA_VIDEO, 16, 0);
    packer.SetPackerCallback(&out);
    std::vector<uint8_t> nal(50000, 3);
    packer.WriteVideoSample(nal.data(), int32_t(nal.size()), true);
    packer.WriteVideoSample(nal.data(), int32_t(nal.size()), false);
    // 50000 bytes are 992 + 49 x 996 + 204, hence 51 frames a sample, and without parity there is
    // one unit for each frame.
    ASSERT_EQ(out.units.size(), 2u * 51);
    for (const auto& u : out.units) {
        EXPECT_EQ(u[1], 0x0F);
        EXPECT_LT(Index(u), 16);
        // Without parity the group ends at data index 15, and bit 10 is set on that last unit
        // alone.
        EXPECT_EQ((Hdr(u) >> 10) & 1, Index(u) == 15 ? 1 : 0);
    }
}

TEST_F(FecPackerTest, MediaTypeMismatchAndOversizedUnit) {
    Units out;
    {
        FecPacker audio(6, FEC_MEDIA_AUDIO, 16, 3);
        audio.SetPackerCallback(&out);
        feclog::Take();
        uint8_t b[10] = {};
        audio.WriteVideoSample(b, 10, true);
        EXPECT_EQ(feclog::TakeTexts(),
                  std::vector<std::string>{"ERR:FecPacker::WriteVideoSample stmid[0] media type is not video[1 0 0].\n"});
        FecPacker video(7, FEC_MEDIA_VIDEO, 16, 3);
        video.SetPackerCallback(&out);
        feclog::Take();
        video.WriteAudioSample(b, 10, 0);
        EXPECT_EQ(feclog::TakeTexts(),
                  std::vector<std::string>{"ERR:FecPacker::WriteAudioSample stmid[0] media type is not audio[2 0 0].\n"});
        EXPECT_TRUE(out.units.empty());

        // 1002 bytes are one 1000-byte frame with its 2-byte packet header. A unit takes one such
        // packet, so two together are refused.
        std::vector<uint8_t> packets(2 * 1002, 0);
        video.WriteDataUnit(16, 3, 9, packets.data(), 2, 1002);
        EXPECT_EQ(feclog::TakeTexts(),
                  std::vector<std::string>{"ERR:FecPacker::WriteDataUnit frames too big,frames[2x1002] = 2004.\n"});
        // sizes that are negative or overflow 32 bits are refused too, never copied
        video.WriteDataUnit(16, 3, 9, packets.data(), -1, 1002);
        // 4194304 x 1024 is 2^32, which wraps to 0 in 32 bits and would slip past a plain size
        // check. The message shows the product held at the 32-bit maximum.
        video.WriteDataUnit(16, 3, 9, packets.data(), 4194304, 1024);
        EXPECT_EQ(feclog::TakeTexts(),
                  (std::vector<std::string>{"ERR:FecPacker::WriteDataUnit frames too big,frames[-1x1002] = -1002.\n",
                                            "ERR:FecPacker::WriteDataUnit frames too big,frames[4194304x1024] = 2147483647.\n"}));
        EXPECT_TRUE(out.units.empty());
        // The third argument goes into the unit as its number: nothing was sent before, yet the
        // unit says 9.
        video.WriteDataUnit(16, 3, 9, packets.data(), 1, 1002);
        ASSERT_EQ(out.units.size(), 1u);
        EXPECT_EQ(Seq(out.units[0]), 9);
    }
    feclog::Take();
}

// A refused K makes a stream that sends nothing; every frame is refused by the encoder.
TEST_F(FecPackerTest, RejectedParametersSendNothing) {
    Units out;
    // K is 16 in both rounds; R is once below 0 and once above K.
    for (int r : {-1, 17}) {
        FecPacker packer(8, FEC_MEDIA_VIDEO, 16, r);
        packer.SetPackerCallback(&out);
        // Drops the constructor's messages, so the single line left comes from the write.
        feclog::Take();
        uint8_t b[10] = {};
        packer.WriteVideoSample(b, 10, true);
        const std::vector<std::string> texts = feclog::TakeTexts();
        ASSERT_EQ(texts.size(), 1u);
        // The text goes on with a pointer value that can differ from run to run, so just its start
        // is compared.
        EXPECT_EQ(texts[0].rfind("ERR:FecEncoder::Encode Args[pData:", 0), 0u) << texts[0];
    }
    EXPECT_TRUE(out.units.empty());
    feclog::Take();
}

// The statistics line needs more than 10 samples and 5 seconds since the last line; its
// numbers belong to the stream index, so this uses an index no other test writes.
TEST_F(FecPackerTest, SendStatisticsLine) {
    Units out;
    FecPacker packer(29, FEC_MEDIA_AUDIO, 16, 3);
    packer.SetPackerCallback(&out);
    std::vector<uint8_t> chunk(100, 0);
    feclog::Take();
    // Eleven samples satisfy the count but not the time, so nothing is written yet.
    for (int n = 0; n < 11; ++n) packer.WriteAudioSample(chunk.data(), 100, 0);
    EXPECT_TRUE(feclog::Take().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(5100));
    // The twelfth sample comes after the 5 seconds and brings out the line, itself included in the
    // count. The check runs inside a write, not on a timer.
    packer.WriteAudioSample(chunk.data(), 100, 0);
    const std::vector<feclog::Line> lines = feclog::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
    // the numbers read back and printed again give the very same line
    double now = 0, elapsed = 0, rate = 0;
    int index = -1, count = -1;
    ASSERT_EQ(std::sscanf(lines[0].text.c_str(), "%lf-%d:fec_send: %d slic in %lf s => %lf slice pts", &now, &index,
                          &count, &elapsed, &rate),
              5)
        << lines[0].text;
    EXPECT_EQ(index, 29);
    EXPECT_EQ(count, 12);
    EXPECT_GE(elapsed, 5.0);
    // The first number is wall-clock time in seconds since 1970.
    EXPECT_GT(now, 1.6e9);
    char reprinted[200];
    std::snprintf(reprinted, sizeof reprinted, "%.1f-%d:fec_send: %d slic in %3.1f s => %6.3f slice pts \n", now, index, count,
                  elapsed, rate);
    EXPECT_EQ(lines[0].text, reprinted);
    // counter restarted: the next ten samples write nothing
    for (int n = 0; n < 10; ++n) packer.WriteAudioSample(chunk.data(), 100, 0);
    EXPECT_TRUE(feclog::Take().empty());
    // and a re-created stream on the index carries the statistics on (11th sample, same period)
    FecPacker again(29, FEC_MEDIA_AUDIO, 16, 3);
    feclog::Take();
    // Ten samples since the line plus this one make 11, so the count is met and time alone holds
    // the line back.
    again.WriteAudioSample(chunk.data(), 100, 0);
    EXPECT_TRUE(feclog::Take().empty()) << "less than 5 s since the last line";
}

}  // namespace
