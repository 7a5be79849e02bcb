// The flat stream interface: index and media-type checks, re-created streams, callback slots,
// the unit sequence through the whole stream, and independent streams on separate threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FecStream.h"
#include "fec_logcapture.h"

namespace {

// Data units per stream index, from the flat callbacks.
std::mutex g_mu;
// One slot for each valid stream index, 0 to 31; Collect uses the index unchecked.
std::vector<std::vector<uint8_t>> g_units[32];

void Collect(int32_t streamIndex, const uint8_t* data, int32_t len) {
    // Streams written on separate threads can get here at the same time, so the lock guards the
    // shared array.
    std::lock_guard<std::mutex> lock(g_mu);
    g_units[streamIndex].emplace_back(data, data + len);
}
std::vector<std::vector<uint8_t>> TakeUnits(int i) {
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<std::vector<uint8_t>> out;
    // The swap leaves the slot empty, so a later call returns just what came in since.
    out.swap(g_units[i]);
    return out;
}
int Seq(const std::vector<uint8_t>& u) { return u[2] | (u[3] << 8); }

// Clears the log lines but not the streams or callback slots, which outlive a test. That is why
// each test works on stream indexes of its own.
class FecStreamTest : public testing::Test {
protected:
    void SetUp() override {
        feclog::Install();
        feclog::Take();
    }
};

TEST_F(FecStreamTest, BadIndexesChangeNothing) {
    uint8_t b[4] = {};
    // -1 and 32 sit right outside the valid range.
    for (int i : {-1, 32, 1000}) {
        EXPECT_EQ(FecCreate(i, FEC_MEDIA_VIDEO, 16, 3), -1) << i;
        EXPECT_EQ(FecDestroy(i), -1) << i;
        EXPECT_EQ(FecWriteSample(i, FEC_MEDIA_VIDEO, 1, b, 4, 0), -1) << i;
        EXPECT_EQ(FecSetDataUnitCallback(i, Collect), -1) << i;
    }
    EXPECT_TRUE(feclog::Take().empty());
    EXPECT_EQ(FecDestroy(9), 0) << "an empty index";
    // A valid index without a stream drops the sample and still returns 0; from a write, -1 tells
    // of a bad index, not of a missing stream.
    EXPECT_EQ(FecWriteSample(9, FEC_MEDIA_VIDEO, 1, b, 4, 0), 0);
    EXPECT_TRUE(feclog::Take().empty());
}

TEST_F(FecStreamTest, BadMediaTypeEmptiesTheIndex) {
    ASSERT_EQ(FecSetDataUnitCallback(5, Collect), 0);
    ASSERT_EQ(FecCreate(5, FEC_MEDIA_VIDEO, 16, 3), 0);
    feclog::Take();
    // The old stream is destroyed although the new media type is refused, so a failed create
    // leaves the index empty: the Destroy message appears and the write below yields nothing.
    EXPECT_EQ(FecCreate(5, 3, 16, 3), -1);
    EXPECT_EQ(feclog::TakeTexts(), std::vector<std::string>{"INF:FecPacker Destroy,type[2] to[0,0].\n"});
    uint8_t b[4] = {0, 0, 0, 1};
    EXPECT_EQ(FecWriteSample(5, FEC_MEDIA_VIDEO, 1, b, 4, 0), 0);
    EXPECT_TRUE(TakeUnits(5).empty());
    EXPECT_EQ(FecCreate(5, 0, 16, 3), -1);
    // No Destroy message this time, because the index was already empty.
    EXPECT_TRUE(feclog::Take().empty());
}

TEST_F(FecStreamTest, MediaTypesOfWrites) {
    ASSERT_EQ(FecSetDataUnitCallback(1, Collect), 0);
    ASSERT_EQ(FecCreate(1, FEC_MEDIA_VIDEO, 16, 3), 0);
    feclog::Take();
    uint8_t b[4] = {0, 0, 0, 1};
    // The return value does not tell of a wrong media type: it is still 0, and the refusal shows
    // in the log.
    EXPECT_EQ(FecWriteSample(1, FEC_MEDIA_AUDIO, 1, b, 4, 0), 0);
    EXPECT_EQ(feclog::TakeTexts(),
              std::vector<std::string>{"ERR:FecPacker::WriteAudioSample stmid[0] media type is not audio[2 0 0].\n"});
    // A type that is neither audio nor video is dropped without even a log line.
    EXPECT_EQ(FecWriteSample(1, 7, 1, b, 4, 0), 0);
    EXPECT_TRUE(feclog::Take().empty());
    EXPECT_TRUE(TakeUnits(1).empty());
    EXPECT_EQ(FecWriteSample(1, FEC_MEDIA_VIDEO, 1, b, 4, 0), 0);
    // The unit is there as soon as the write returns; data units do not wait for their group to
    // fill.
    EXPECT_EQ(TakeUnits(1).size(), 1u);
    EXPECT_EQ(FecDestroy(1), 0);
    EXPECT_EQ(FecDestroy(1), 0);
    feclog::Take();
}

// The callback slot belongs to the index and outlives the stream; a re-created stream starts
// its unit sequence and groups at 0 and writes the old stream's Destroy message first.
TEST_F(FecStreamTest, RecreatedStreamStartsAfresh) {
    ASSERT_EQ(FecCreate(2, FEC_MEDIA_VIDEO, 16, 3), 0);
    // The callback is set after the create here and before it further down; both orders work.
    ASSERT_EQ(FecSetDataUnitCallback(2, Collect), 0);
    std::vector<uint8_t> nal(30000, 0x41);
    for (int n = 0; n < 3; ++n) FecWriteSample(2, FEC_MEDIA_VIDEO, n == 0, nal.data(), int32_t(nal.size()), 0);
    std::vector<std::vector<uint8_t>> units = TakeUnits(2);
    // 30000 bytes are 31 frames, so three samples go well past the first group's 16 data and 3
    // parity units, and a count that was not reset would show.
    ASSERT_GT(units.size(), 19u);
    feclog::Take();
    ASSERT_EQ(FecCreate(2, FEC_MEDIA_VIDEO, 16, 3), 0);
    const std::vector<std::string> texts = feclog::TakeTexts();
    // Destroy, two lines from the encoder, then Create.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "INF:FecPacker Destroy,type[2] to[0,0].\n");
    EXPECT_EQ(texts[3], "INF:FecPacker Create,type[2].\n");
    // 100 bytes fit one frame, so a single unit shows both the restarted number and the restarted
    // group.
    FecWriteSample(2, FEC_MEDIA_VIDEO, 1, nal.data(), 100, 0);
    units = TakeUnits(2);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(Seq(units[0]), 0);
    EXPECT_EQ(units[0][4], 0);
    EXPECT_EQ(units[0][5], 0) << "group 0, index 0";

    FecSetDataUnitCallback(2, nullptr);  // units built and dropped
    FecWriteSample(2, FEC_MEDIA_VIDEO, 1, nal.data(), int32_t(nal.size()), 0);
    EXPECT_TRUE(TakeUnits(2).empty());
    FecDestroy(2);
    // Set while the index has no stream; the slot keeps it for the stream created next.
    FecSetDataUnitCallback(2, Collect);
    FecCreate(2, FEC_MEDIA_VIDEO, 16, 3);
    FecWriteSample(2, FEC_MEDIA_VIDEO, 1, nal.data(), 100, 0);
    EXPECT_EQ(TakeUnits(2).size(), 1u);
    FecDestroy(2);
    feclog::Take();
}

// The core's stream: 1006-byte datagrams 0x11 0x2F, unit numbers without a gap, 0 after 65535.
// (Only the unit heads are kept: about 66000 datagrams go by.)
struct UnitHead {
    int32_t len;
    uint8_t b0, b1;
    int seq;
};
std::vector<UnitHead> g_heads;
// Needs no lock: one thread writes stream 0, and the callback has run by the time the write
// returns.
void CollectHead(int32_t, const uint8_t* data, int32_t len) {
    g_heads.push_back({len, data[0], data[1], data[2] | (data[3] << 8)});
}

TEST_F(FecStreamTest, UnitSequenceRunsAndWraps) {
    ASSERT_EQ(FecSetDataUnitCallback(0, CollectHead), 0);
    ASSERT_EQ(FecCreate(0, FEC_MEDIA_VIDEO, 16, 3), 0);
    std::vector<uint8_t> nal(200000, 0x65);
    nal[0] = nal[1] = nal[2] = 0;
    nal[3] = 1;
    // The loop can pass 66000 by the units of one write, about 240, so 70000 spares the vector
    // from growing on the way.
    g_heads.reserve(70000);
    while (g_heads.size() < 66000) FecWriteSample(0, FEC_MEDIA_VIDEO, 1, nal.data(), int32_t(nal.size()), 0);
    for (size_t i = 0; i < g_heads.size(); ++i) {
        const UnitHead& h = g_heads[i];
        ASSERT_EQ(h.len, 1006);
        ASSERT_EQ(h.b0, 0x11);
        ASSERT_EQ(h.b1, 0x2F);
        // Parity units take numbers from the same count, so the position in the list gives the
        // expected number, back to 0 after 65536 units.
        ASSERT_EQ(h.seq, int(i % 65536)) << "unit " << i;
    }
    EXPECT_EQ(g_heads[65536].seq, 0);
    FecDestroy(0);
    // The slot outlives the stream, so CollectHead is taken out by hand.
    FecSetDataUnitCallback(0, nullptr);
    feclog::Take();
}

// Independent streams may be written from separate threads at the same time.
TEST_F(FecStreamTest, StreamsOnSeparateThreads) {
    const int streams[] = {10, 11, 12};
    for (int s : streams) {
        ASSERT_EQ(FecSetDataUnitCallback(s, Collect), 0);
        ASSERT_EQ(FecCreate(s, s == 12 ? FEC_MEDIA_AUDIO : FEC_MEDIA_VIDEO, 16, 3), 0);
    }
    std::vector<std::thread> threads;
    for (int s : streams)
        threads.emplace_back([s] {
            // 1920 bytes are 4 audio frames and 20000 bytes are 21 video frames, so 50 writes give
            // at least 200 units on each stream.
            std::vector<uint8_t> sample(s == 12 ? 1920 : 20000, uint8_t(s));
            for (int n = 0; n < 50; ++n)
                FecWriteSample(s, s == 12 ? FEC_MEDIA_AUDIO : FEC_MEDIA_VIDEO, n % 10 == 0, sample.data(),
                               int32_t(sample.size()), n);
        });
    // Joining first makes sure that no writer is still adding units when they are taken.
    for (auto& t : threads) t.join();
    for (int s : streams) {
        const auto units = TakeUnits(s);
        EXPECT_GT(units.size(), 100u) << s;
        // Each stream counts from 0 on its own; a count shared between the threads would leave
        // gaps here.
        for (size_t i = 0; i < units.size(); ++i) ASSERT_EQ(Seq(units[i]), int(i));
        FecDestroy(s);
    }
    feclog::Take();
}

}  // namespace
