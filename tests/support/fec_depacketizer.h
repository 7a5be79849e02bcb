// Test-side receiver for the FEC datagrams of the packetizer (fec/): rebuilds the samples
// (one H.264 NAL unit with its start code, or one audio chunk) from datagrams that arrive in
// any order, with some missing, and reports what it could not rebuild.
//
// Datagram (little-endian):
//   byte 0: bits 0-3 unit type (1), bits 4-7 number of FEC packets in the unit (n >= 1)
//   byte 1: bits 0-3 K - 1, bits 4-7 R - 1 (an R of 0 is written like an R of 1)
//   bytes 2-3: unit sequence number
//   then n FEC packets of equal length: a 2-byte header (bits 0-9 group mod 1024, bit 10 last
//   of group, bits 11-15 index; < K data, >= K parity) and one frame of F bytes.
// A data frame holds one record at offset 0 (type 1 key / 2 other: 8-byte header with the
// record length and the sample's total length; type 3: 4-byte continuation header with a chunk
// index counting modulo 256), then a pad marker (type 4) when 8 or more bytes are left.
//
// Any K of a group's K + R packets rebuild its K data frames: the erasure decoder here inverts
// the K x K submatrix of the systematic Vandermonde generator over GF(2^8) (x^8+x^4+x^3+x^2+1)
// for the indexes received. It is written independently of the production codec (its own field
// arithmetic, Gauss-Jordan inversion instead of the closed form), so the two cross-check.
//
// Typical live use (the stand-in receiver):
//   FecDepacketizer dep;                        // frame length taken from the first datagram
//   on each UDP datagram:  dep.Push(buf, n);
//                          FecSample s; while (dep.Pop(&s)) Use(s);
//   at the end:            dep.Flush(); while (dep.Pop(&s)) Use(s);
//   check:                 dep.Stats().samplesLost, dep.Losses() ...
//
// Ordering: a group is handed to sample assembly as soon as its K data frames are known
// (received or rebuilt); a group that cannot be completed is given up when a packet of a group
// `holdGroups` or more ahead arrives (its parity travels with the next group, so holdGroups must
// be at least 2), or at Flush(). Samples come out strictly in stream order; a sample with any
// unknown frame is never handed out (it is counted and listed as lost instead).
//
// Group numbers (10 bits on the wire) are unwrapped to a 64-bit stream-wide number relative to
// the newest group seen; a datagram for a group already given up is counted as late. Eight late (or
// duplicate) datagrams in a row mean the sender started a new stream (re-created, groups from 0 again):
// the old stream is ended as by Flush() (counted in streamRestarts) and the eight open the new
// one, so nothing of the new stream is lost. This cannot see a restart while the old stream's
// last groups are still open (an old stream shorter than a few groups): a receiver that knows
// when a new stream starts (a new cast) calls Flush() first.
//
// Not thread-safe: one thread at a time (e.g. the receiving thread pushes and pops).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One rebuilt sample.
struct FecSample {
    bool key = false;          // first record of type 1 (video key sample; every audio sample)
    std::vector<uint8_t> data; // the sample's bytes, exactly its total length
    int64_t group = 0;         // stream-wide group number of its first frame
    int index = 0;             // index of its first frame in that group
    bool afterLoss = false;    // something was lost between the previous handed-out sample and this
};

// What went wrong, in the order it was found.
struct FecLoss {
    enum Kind {
        kGroupIncomplete,   // group given up with fewer than K packets (frames lost)
        kSampleLost,        // a sample that a lost frame cut (partly received or truncated)
        kMalformedDatagram, // datagram that breaks the layout (length, unit type, K/R, index)
        kMalformedFrame,    // data frame whose records break the layout
        kParityMismatch,    // received parity packet differs from the parity of the rebuilt group
    };
    Kind kind;
    int64_t group;      // stream-wide group (-1 when unknown)
    int index;          // packet index in the group (-1 when not about one packet)
    std::string detail; // short human-readable text
};

struct FecDepacketizerStats {
    uint64_t datagrams = 0;           // pushed
    uint64_t packets = 0;             // FEC packets accepted (data + parity)
    uint64_t malformedDatagrams = 0;  // refused whole
    uint64_t duplicatePackets = 0;    // same group and index seen again (ignored)
    uint64_t latePackets = 0;         // for a group already given up (ignored)
    uint64_t groupsComplete = 0;      // groups whose K data frames were all known
    uint64_t groupsRecovered = 0;     // of those, groups that needed the erasure decoder
    uint64_t groupsIncomplete = 0;    // groups given up with frames unknown
    uint64_t framesRebuilt = 0;       // data frames rebuilt from parity
    uint64_t framesLost = 0;          // data frames that stayed unknown
    uint64_t parityChecked = 0;       // received parity packets compared with recomputed parity
    uint64_t parityMismatches = 0;    // ... that differed
    uint64_t malformedFrames = 0;     // data frames with broken records
    uint64_t samples = 0;             // samples handed out (complete, byte-exact)
    uint64_t samplesLost = 0;         // samples started but not completed
    uint64_t unitSequenceGaps = 0;    // unit sequence numbers skipped (forward jumps in arrival order)
    uint64_t streamRestarts = 0;      // new streams detected without a Flush()
};

class FecDepacketizer {
public:
    // frameLen: expected frame length (1000 video, 488 audio); 0 = take it from the first
    // datagram. holdGroups: see the ordering note above (at least 2; smaller values become 2).
    explicit FecDepacketizer(int frameLen = 0, int holdGroups = 3);
    ~FecDepacketizer();
    FecDepacketizer(const FecDepacketizer&) = delete;
    FecDepacketizer& operator=(const FecDepacketizer&) = delete;

    // Takes one datagram (bytes are copied). Returns false when it was refused as malformed.
    bool Push(const uint8_t* data, size_t len);

    // Takes the next finished sample in stream order; false when none is ready.
    bool Pop(FecSample* out);
    // Finished samples waiting to be popped.
    size_t Ready() const { return ready_.size(); }

    // Ends the stream: gives up every open group (the last group's trailing frames that never
    // arrived count as not sent), rebuilds what can be rebuilt, ends a sample in progress as
    // lost, and makes its samples ready. The next Push starts a new stream (group and unit
    // numbering afresh; the frame length stays).
    void Flush();

    const FecDepacketizerStats& Stats() const { return stats_; }
    // The first 10000 problems found (counters in Stats() keep counting past that).
    const std::vector<FecLoss>& Losses() const { return losses_; }
    // Frame length in use (0 before the first datagram when not given).
    int FrameLen() const { return frameLen_; }

private:
    struct Group;
    int TakePackets(const uint8_t* data, int n, size_t packetLen, int k, int rHdr);
    void Advance(bool flushing);
    void Finish(Group& g, bool newest);
    bool Decode(Group& g);
    void CheckParity(int64_t group, Group& g);
    void Assemble(int index, const uint8_t* frame);  // frame nullptr = unknown frame
    bool PadOk(const uint8_t* frame, int recordLen) const;
    void BadFrame(int index, const char* why);
    void EndSampleAsLost(const char* why);
    void AddSampleLoss(const char* why);
    void AddLoss(FecLoss::Kind kind, int64_t group, int index, std::string detail);

    int frameLen_;
    int holdGroups_;
    bool started_ = false;
    bool handedOn_ = false;  // a group of this stream went to assembly
    int64_t newest_ = 0;     // newest stream-wide group seen
    int64_t next_ = 0;       // next group to hand to assembly
    int64_t curGroup_ = 0;   // group being assembled
    int lastK_ = 0;
    bool haveUnitSeq_ = false;
    uint16_t lastUnitSeq_ = 0;
    std::map<int64_t, std::unique_ptr<Group>> groups_;
    std::vector<std::vector<uint8_t>> lateRun_;  // datagrams in a row that were all late
    uint64_t runLate_ = 0, runDup_ = 0;          // what the run added to the counters

    // sample assembly
    bool inSample_ = false;
    bool orphanCounted_ = true;  // continuation records without a start are already counted
    bool pendingLoss_ = false;
    FecSample cur_;
    uint32_t curTotal_ = 0;
    int curChunk_ = 0;

    std::deque<FecSample> ready_;
    FecDepacketizerStats stats_;
    std::vector<FecLoss> losses_;
};

// The test side's own GF(2^8) and generator matrix, exposed so tests can cross-check the codec.
namespace fectest {
// Product in GF(2^8) with x^8+x^4+x^3+x^2+1, by shift and XOR.
uint8_t GfMulSlow(uint8_t a, uint8_t b);
// Row `row` (0 <= row < k + 16) of the k x k-systematic generator for k (1..16): k bytes.
std::vector<uint8_t> GeneratorRow(int k, int row);
// Rebuilds the k data frames from any k packets (indexes[i], frames[i], each len bytes).
// False when the indexes are not k distinct valid rows.
bool DecodeGroup(int k, const std::vector<int>& indexes,
                 const std::vector<const uint8_t*>& frames, size_t len,
                 std::vector<std::vector<uint8_t>>* dataOut);
}  // namespace fectest
