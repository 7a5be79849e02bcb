// The whole FEC stream against the test-side depacketizer: samples -> datagrams -> losses and
// reordering -> rebuilt samples, byte-exact; losses beyond the parity are reported, never
// handed out as wrong samples; malformed datagrams are counted, never crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "FecStream.h"
#include "fec_depacketizer.h"
#include "fec_logcapture.h"

namespace {

// Seeded random samples go through the sender API, whose callback gathers the datagrams in
// g_units, and Packetize hands them out as one list. Deliver reads the group number in each
// datagram's header to choose what to drop and shuffle, and Receive feeds the rest to an
// FecDepacketizer. The tests then compare the samples that come out, the statistics and the loss
// list with what went in. Because g_units is shared, streams are packetized one after another, and
// fixed seeds make each run repeat the same sizes and losses.
constexpr int kStream = 20;
std::vector<std::vector<uint8_t>> g_units;

// Copies the bytes, so the sender's buffer need not outlive the call. The first argument is
// ignored, as g_units holds one stream at a time.
void Collect(int32_t, const uint8_t* data, int32_t len) { g_units.emplace_back(data, data + len); }

// What a test remembers of one input sample: the bytes and key flag given to FecWriteSample, later
// compared with the FecSample that comes out.
struct Sample {
    bool key;
    std::vector<uint8_t> data;
};

// H.264-like NAL units with start codes: parameter sets, key and non-key slices, 1..200000 bytes.
std::vector<Sample> MakeVideoSamples(std::mt19937& rng, int count) {
    std::vector<Sample> out;
    for (int n = 0; n < count; ++n) {
        // The first two samples pin the extremes, 200000 bytes and 1 byte, whatever the seed. The
        // rest mix about 30% up to 64 bytes, 40% up to 5000 and 30% from 5000 to 200000.
        size_t len;
        const int pick = int(rng() % 10);
        if (n == 0) len = 200000;
        else if (n == 1) len = 1;
        else if (pick < 3) len = 1 + rng() % 64;
        else if (pick < 7) len = 1 + rng() % 5000;
        else len = 5000 + rng() % 195001;
        const bool key = n % 15 == 0;
        std::vector<uint8_t> d(len);
        // One 32-bit draw fills four bytes, low byte first; the j bound cuts the last word when
        // len is no multiple of 4.
        for (size_t i = 0; i < len; i += 4) {
            const uint32_t w = rng();
            for (size_t j = 0; j < 4 && i + j < len; ++j) d[i + j] = uint8_t(w >> (8 * j));
        }
        const uint8_t head[5] = {0, 0, 0, 1, uint8_t(key ? 0x65 : (len < 64 ? 0x67 : 0x41))};
        // Samples shorter than five bytes take just the start of the header, so the 1-byte sample
        // is a single 0.
        std::copy(head, head + std::min<size_t>(5, len), d.begin());
        out.push_back({key, std::move(d)});
    }
    return out;
}

// Runs one sender stream from creation to destruction and returns its datagrams in sending order.
// The callback is set before FecCreate so that it is in place for anything the stream sends.
std::vector<std::vector<uint8_t>> Packetize(int mediaType, int k, int r, const std::vector<Sample>& samples) {
    g_units.clear();
    FecSetDataUnitCallback(kStream, Collect);
    EXPECT_EQ(FecCreate(kStream, mediaType, k, r), 0);
    for (const Sample& s : samples)
        FecWriteSample(kStream, mediaType, s.key, s.data.data(), int32_t(s.data.size()), 0);
    // The list is taken after the stream is destroyed, so datagrams sent at its very end are
    // included.
    FecDestroy(kStream);
    std::vector<std::vector<uint8_t>> units;
    units.swap(g_units);
    return units;
}

// The stream-wide group of each datagram's packet, unwrapped in sending order.
std::vector<int64_t> GroupsOf(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<int64_t> groups;
    int64_t newest = 0;
    for (const auto& u : units) {
        // The header keeps the group modulo 1024: byte 4 holds the low eight bits, and the two
        // lowest bits of byte 5 the high ones. Each datagram must therefore have at least six
        // bytes.
        const int g10 = (u[4] | (u[5] << 8)) & 1023;
        // Takes the shortest way round the 1024 circle from the newest group. With newest 1023, a
        // header value of 0 gives diff 1 and group 1024, while 1022 gives 1023, folded to -1, and
        // group 1022. This holds as long as neighbouring datagrams lie less than 512 groups apart.
        int diff = (g10 - int(newest % 1024) + 1024) % 1024;
        if (diff >= 512) diff -= 1024;
        const int64_t g = newest + diff;
        newest = std::max(newest, g);
        groups.push_back(g);
    }
    return groups;
}

// The surviving datagrams in arrival order, with a record of the damage. The overloaded groups are
// in ascending order, since Deliver walks a sorted map, and dropped counts their packets too.
struct Delivery {
    std::vector<std::vector<uint8_t>> units;
    std::vector<int64_t> overloaded;  // groups that lost more than R packets
    int dropped = 0;
};

// Drops up to maxDrop packets of every group that went out whole (K + R packets), more in the
// groups every `overloadEvery`-th; then either shuffles within each group and sends the groups
// in order, or keeps the sending order and shuffles within windows of K + R datagrams.
Delivery Deliver(const std::vector<std::vector<uint8_t>>& units, int k, int r, std::mt19937& rng,
                 bool byGroup, int overloadEvery = 0) {
    const std::vector<int64_t> groups = GroupsOf(units);
    std::map<int64_t, std::vector<size_t>> members;
    for (size_t i = 0; i < units.size(); ++i) members[groups[i]].push_back(i);
    std::vector<bool> drop(units.size(), false);
    Delivery d;
    int whole = 0;
    for (auto& [g, idx] : members) {
        if (int(idx.size()) != k + r) continue;  // the stream's tail: no parity went out
        ++whole;
        // Between 0 and R losses, which the parity can still make good; with R = 0 nothing may be
        // lost.
        int n = r == 0 ? 0 : int(rng() % uint32_t(r + 1));
        if (overloadEvery && whole % overloadEvery == 0) {
            // R + 1 or R + 2 losses leave at most K - 1 packets, too few to rebuild the group. As
            // a group has just R parity packets, at least one data packet is among the lost. K
            // must be 2 or more, or n could exceed the group size.
            n = r + 1 + int(rng() % 2);
            d.overloaded.push_back(g);
        }
        std::vector<size_t> pick = idx;
        std::shuffle(pick.begin(), pick.end(), rng);
        for (int j = 0; j < n; ++j) drop[pick[size_t(j)]] = true;
        d.dropped += n;
    }
    if (byGroup) {
        for (auto& [g, idx] : members) {
            std::vector<size_t> keep;
            for (size_t i : idx)
                if (!drop[i]) keep.push_back(i);
            std::shuffle(keep.begin(), keep.end(), rng);
            for (size_t i : keep) d.units.push_back(units[i]);
        }
    } else {
        // Windows are cut over the sending positions before the losses are taken out, so a window
        // may deliver fewer than K + R datagrams, and the last one may be short.
        const size_t window = size_t(k + r);
        for (size_t start = 0; start < units.size(); start += window) {
            std::vector<size_t> keep;
            for (size_t i = start; i < std::min(units.size(), start + window); ++i)
                if (!drop[i]) keep.push_back(i);
            std::shuffle(keep.begin(), keep.end(), rng);
            for (size_t i : keep) d.units.push_back(units[i]);
        }
    }
    return d;
}

// Pushes every datagram, taking samples out as they get ready (as the live receiver does).
std::vector<FecSample> Receive(FecDepacketizer& dep, const std::vector<std::vector<uint8_t>>& units,
                               size_t* readyBeforeFlush = nullptr) {
    std::vector<FecSample> got;
    FecSample s;
    for (const auto& u : units) {
        dep.Push(u.data(), u.size());
        while (dep.Pop(&s)) got.push_back(std::move(s));
    }
    // Counted before Flush, so a caller can tell samples that came out during arrival from those
    // released at the end.
    if (readyBeforeFlush) *readyBeforeFlush = got.size();
    dep.Flush();
    while (dep.Pop(&s)) got.push_back(std::move(s));
    return got;
}

// Installs the log capture for each test and discards what Take returns before and after it, so
// one test's output is not carried into the next.
class FecRoundTrip : public testing::Test {
protected:
    void SetUp() override {
        feclog::Install();
        feclog::Take();
    }
    void TearDown() override { feclog::Take(); }
};

TEST_F(FecRoundTrip, UpToRLossesPerGroupRebuildEverySample) {
    struct Case {
        int k, r;
        bool byGroup;
    };
    // The pairs run from one parity packet for two data packets to as many parity as data packets.
    // The last has no parity, so it tests reordering alone; that is why the checks on drops and
    // recovery are skipped for R = 0.
    const Case cases[] = {{16, 3, true}, {16, 3, false}, {4, 2, true}, {2, 1, false},
                          {8, 8, true},  {16, 16, false}, {16, 0, true}};
    uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE("K " + std::to_string(c.k) + " R " + std::to_string(c.r) + (c.byGroup ? " by group" : " windows"));
        std::mt19937 rng(seed++);
        const std::vector<Sample> samples = MakeVideoSamples(rng, 40);
        const std::vector<std::vector<uint8_t>> units = Packetize(FEC_MEDIA_VIDEO, c.k, c.r, samples);
        const Delivery d = Deliver(units, c.k, c.r, rng, c.byGroup);
        if (c.r > 0) {
            EXPECT_GT(d.dropped, 0);
        }

        FecDepacketizer dep;
        size_t early = 0;
        const std::vector<FecSample> got = Receive(dep, d.units, &early);
        ASSERT_EQ(got.size(), samples.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].data, samples[i].data) << "sample " << i << " of " << samples[i].data.size() << " bytes";
            EXPECT_EQ(got[i].key, samples[i].key) << i;
            EXPECT_FALSE(got[i].afterLoss) << i;
        }
        const FecDepacketizerStats& st = dep.Stats();
        EXPECT_EQ(dep.FrameLen(), 1000);
        EXPECT_EQ(st.samplesLost, 0u);
        EXPECT_EQ(st.framesLost, 0u);
        EXPECT_EQ(st.groupsIncomplete, 0u);
        EXPECT_EQ(st.malformedDatagrams + st.malformedFrames + st.latePackets + st.duplicatePackets, 0u);
        EXPECT_EQ(st.parityMismatches, 0u);
        if (c.r > 0) {
            EXPECT_GT(st.groupsRecovered, 0u);
            EXPECT_GT(st.parityChecked, 0u) << "received parity compared with the rebuilt groups";
        }
        // The streamed text is evaluated only when the check fails, and then the list has an
        // entry, so index 0 exists.
        EXPECT_TRUE(dep.Losses().empty()) << dep.Losses()[0].detail;
        EXPECT_GT(early, samples.size() / 2) << "samples come out while datagrams arrive";
    }
}

TEST_F(FecRoundTrip, AudioChunks) {
    std::mt19937 rng(5);
    std::vector<Sample> samples;
    for (int n = 0; n < 200; ++n) {
        std::vector<uint8_t> pcm(1920);
        for (auto& b : pcm) b = uint8_t(rng());
        // Each audio chunk is written as a key sample, and the flag is expected back on every one.
        samples.push_back({true, std::move(pcm)});
    }
    const auto units = Packetize(FEC_MEDIA_AUDIO, 16, 3, samples);
    const Delivery d = Deliver(units, 16, 3, rng, true);
    FecDepacketizer dep(488);
    const std::vector<FecSample> got = Receive(dep, d.units);
    ASSERT_EQ(got.size(), samples.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].data, samples[i].data) << i;
        EXPECT_TRUE(got[i].key);
    }
    EXPECT_EQ(dep.Stats().malformedDatagrams, 0u);
}

// More than R losses in a group: those frames stay unknown; every sample that comes out is
// still exact and in order, and the loss is reported.
TEST_F(FecRoundTrip, LossBeyondParityIsReportedNeverWrong) {
    for (bool byGroup : {true, false}) {
        std::mt19937 rng(byGroup ? 77 : 78);
        const std::vector<Sample> samples = MakeVideoSamples(rng, 90);
        const auto units = Packetize(FEC_MEDIA_VIDEO, 16, 3, samples);
        const Delivery d = Deliver(units, 16, 3, rng, byGroup, 4);
        // Makes sure the stream was long enough for a fourth whole group; otherwise the loss
        // checks below would have nothing to test.
        ASSERT_FALSE(d.overloaded.empty());

        FecDepacketizer dep;
        const std::vector<FecSample> got = Receive(dep, d.units);
        ASSERT_LT(got.size(), samples.size());
        size_t next = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            // Searches forward from the sample after the last match, which enforces order as well
            // as content. If samples 0 to 4 came out and the next equals sample 7, next is 5 and j
            // is 7: two were skipped, so afterLoss must be set, and next becomes 8.
            size_t j = next;
            while (j < samples.size() && samples[j].data != got[i].data) ++j;
            ASSERT_LT(j, samples.size()) << "sample " << i << " out is not a sample that went in, in order";
            EXPECT_EQ(got[i].afterLoss, j > next) << "sample " << i;
            next = j + 1;
        }
        const FecDepacketizerStats& st = dep.Stats();
        EXPECT_EQ(st.groupsIncomplete, d.overloaded.size());
        EXPECT_GT(st.framesLost, 0u);
        EXPECT_GT(st.samplesLost, 0u);
        EXPECT_EQ(st.parityMismatches + st.malformedFrames + st.malformedDatagrams, 0u);
        std::vector<int64_t> reported;
        for (const FecLoss& l : dep.Losses())
            if (l.kind == FecLoss::kGroupIncomplete) reported.push_back(l.group);
        // Compares order as well as content: incomplete groups must be reported once each, in
        // ascending order.
        EXPECT_EQ(reported, d.overloaded);
    }
}

// A re-created sender stream (groups and unit numbers from 0 again) met without a Flush().
TEST_F(FecRoundTrip, NewStreamWithoutFlush) {
    std::mt19937 rng(21);
    const std::vector<Sample> first = MakeVideoSamples(rng, 20);
    const std::vector<Sample> second = MakeVideoSamples(rng, 20);
    std::vector<std::vector<uint8_t>> units = Packetize(FEC_MEDIA_VIDEO, 16, 3, first);
    const std::vector<std::vector<uint8_t>> more = Packetize(FEC_MEDIA_VIDEO, 16, 3, second);
    // Nothing is dropped or shuffled here, so the restart is the only irregularity the
    // depacketizer meets, and Receive flushes only after both streams.
    units.insert(units.end(), more.begin(), more.end());
    FecDepacketizer dep;
    const std::vector<FecSample> got = Receive(dep, units);
    std::vector<Sample> all = first;
    all.insert(all.end(), second.begin(), second.end());
    ASSERT_EQ(got.size(), all.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, all[i].data) << i;
    EXPECT_EQ(dep.Stats().streamRestarts, 1u);
    EXPECT_EQ(dep.Stats().latePackets + dep.Stats().duplicatePackets + dep.Stats().samplesLost, 0u);
}

TEST_F(FecRoundTrip, MalformedDatagramsAreCountedNotFatal) {
    std::mt19937 rng(9);
    const std::vector<Sample> samples = MakeVideoSamples(rng, 20);
    const auto units = Packetize(FEC_MEDIA_VIDEO, 16, 3, samples);
    {
        FecDepacketizer dep;
        std::vector<uint8_t> u = units[0];
        EXPECT_FALSE(dep.Push(u.data(), 5));                 // too short
        u[0] = 0x12;
        EXPECT_FALSE(dep.Push(u.data(), u.size()));          // unit type 2
        u = units[0];
        u[5] = uint8_t(u[5] | 0xF8);                         // index 31 beyond K + R
        EXPECT_FALSE(dep.Push(u.data(), u.size()));
        u = units[0];
        u[5] = uint8_t(u[5] | 0x04);                         // last-of-group flag on data index 0
        EXPECT_FALSE(dep.Push(u.data(), u.size()));
        EXPECT_TRUE(dep.Push(units[0].data(), units[0].size()));
        EXPECT_FALSE(dep.Push(units[1].data(), 500));        // another frame length
        EXPECT_FALSE(dep.Push(nullptr, 0));
        // The five damaged datagrams and the empty one; the accepted units[0] in between must not
        // count. Each rejection also leaves one entry in the loss list.
        EXPECT_EQ(dep.Stats().malformedDatagrams, 6u);
        EXPECT_EQ(dep.Losses().size(), 6u);
        // Starts at 1 because units[0] was accepted above. The duplicate of units[3] is sent at
        // once, while its group of 19 is still being filled, so it counts as a duplicate and not
        // as late.
        for (size_t i = 1; i < units.size(); ++i) {
            dep.Push(units[i].data(), units[i].size());
            if (i == 3) dep.Push(units[i].data(), units[i].size());  // a duplicate
        }
        EXPECT_EQ(dep.Stats().duplicatePackets, 1u);
        dep.Push(units[3].data(), units[3].size());  // long after its group was closed
        EXPECT_EQ(dep.Stats().latePackets, 1u);
        dep.Flush();
        EXPECT_EQ(dep.Stats().samples, samples.size());
    }
    {
        // a damaged parity packet of a group whose data all arrived is found by the check
        FecDepacketizer dep;
        std::vector<std::vector<uint8_t>> copy = units;
        // The top five bits of byte 5 are the index in the group: 0 to 15 are data, 16 to 18
        // parity.
        ASSERT_EQ(copy[16][5] >> 3, 16) << "the 17th datagram is the first parity packet";
        // One flipped bit in a parity packet cannot harm the samples, as all the data arrives; it
        // must show up only as a mismatch.
        copy[16][500] ^= 0x01;
        const std::vector<FecSample> got = Receive(dep, copy);
        EXPECT_EQ(got.size(), samples.size());
        EXPECT_EQ(dep.Stats().parityMismatches, 1u);
        ASSERT_FALSE(dep.Losses().empty());
        EXPECT_EQ(dep.Losses()[0].kind, FecLoss::kParityMismatch);
        EXPECT_EQ(dep.Losses()[0].group, 0);
        EXPECT_EQ(dep.Losses()[0].index, 16);
    }
    // random damage anywhere: never a crash, and counters move
    FecDepacketizer dep;
    size_t pushed = 0;
    // The same units go through one depacketizer four times, so group numbers it has already seen
    // come back along with the damage.
    for (int round = 0; round < 4; ++round)
        for (const auto& src : units) {
            std::vector<uint8_t> u = src;
            const int flips = int(rng() % 4);
            // The inner draw limits the position to the first 16 bytes or the first 1016, so the
            // header is hit far more often than an even spread would allow.
            for (int f = 0; f < flips; ++f) u[rng() % std::min<size_t>(u.size(), 16 + (rng() % 2) * 1000)] ^= uint8_t(1u << (rng() % 8));
            // One datagram in eight, on average, is cut to a random shorter length, which may be
            // 0.
            if (rng() % 8 == 0) u.resize(rng() % u.size());
            dep.Push(u.data(), u.size());
            ++pushed;
            FecSample s;
            while (dep.Pop(&s)) {
            }
        }
    dep.Flush();
    const FecDepacketizerStats& st = dep.Stats();
    // Every push counts as a datagram, whether it is accepted or rejected.
    EXPECT_EQ(st.datagrams, pushed);
    EXPECT_GT(st.malformedDatagrams + st.malformedFrames + st.samplesLost + st.duplicatePackets + st.latePackets, 0u);
}

}  // namespace
