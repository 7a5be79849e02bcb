// Test-side FEC depacketizer and erasure decoder (see fec_depacketizer.h).
#include "fec_depacketizer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace fectest {
namespace {

constexpr int kMaxParityRows = 16;  // R is a 4-bit field: indexes up to K + 15
// K is a 4-bit field plus 1. With up to 16 parity rows behind it each index stays below 32, which
// fits the 5-bit index of a packet header and the 32-bit masks used below.
constexpr int kMaxK = 16;

// Product and inverse tables of GF(256), filled from GfMulSlow, which must therefore not use them
// itself. Inverses are found by searching for the product 1: inv[2] = 142, as 2 * 142 = 0x11C,
// reduced by 0x11D to 1. inv[0] is a filler; Invert looks up only nonzero pivots.
struct Field {
    uint8_t mul[256][256];
    uint8_t inv[256];
    Field() {
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) mul[a][b] = GfMulSlow(uint8_t(a), uint8_t(b));
        inv[0] = 0;
        for (int a = 1; a < 256; ++a)
            for (int b = 1; b < 256; ++b)
                if (mul[a][b] == 1) {
                    inv[a] = uint8_t(b);
                    break;
                }
    }
};

const Field& F() {
    static const Field field;
    return field;
}

// Inverts the k x k matrix m (row by row) in place by Gauss-Jordan elimination.
bool Invert(std::vector<uint8_t>& m, int k) {
    const Field& f = F();
    // inv starts as the identity and goes through the same row operations as m, so it holds the
    // inverse once m has become the identity.
    std::vector<uint8_t> inv(size_t(k) * k, 0);
    for (int i = 0; i < k; ++i) inv[size_t(i) * k + i] = 1;
    for (int col = 0; col < k; ++col) {
        int piv = -1;
        for (int r = col; r < k; ++r)
            if (m[size_t(r) * k + col] != 0) {
                piv = r;
                break;
            }
        if (piv < 0) return false;
        if (piv != col)
            for (int c = 0; c < k; ++c) {
                std::swap(m[size_t(piv) * k + c], m[size_t(col) * k + c]);
                std::swap(inv[size_t(piv) * k + c], inv[size_t(col) * k + c]);
            }
        const uint8_t s = f.inv[m[size_t(col) * k + col]];
        for (int c = 0; c < k; ++c) {
            m[size_t(col) * k + c] = f.mul[s][m[size_t(col) * k + c]];
            inv[size_t(col) * k + c] = f.mul[s][inv[size_t(col) * k + c]];
        }
        for (int r = 0; r < k; ++r) {
            // Copied first, since the loop clears this very entry. Subtraction in this field is
            // XOR, so adding e times the pivot row makes the column 0.
            const uint8_t e = m[size_t(r) * k + col];
            if (r == col || e == 0) continue;
            for (int c = 0; c < k; ++c) {
                m[size_t(r) * k + c] ^= f.mul[e][m[size_t(col) * k + c]];
                inv[size_t(r) * k + c] ^= f.mul[e][inv[size_t(col) * k + c]];
            }
        }
    }
    m.swap(inv);
    return true;
}

// Generators for every k, each with k + 16 rows: G = V * inverse(top k x k block of V), V the
// Vandermonde matrix of the points 0, 1, a, a^2, ... (a = 2).
struct Generators {
    std::array<std::vector<uint8_t>, kMaxK + 1> g;
    Generators() {
        const Field& f = F();
        for (int k = 1; k <= kMaxK; ++k) {
            const int n = k + kMaxParityRows;
            std::vector<uint8_t> v(size_t(n) * k, 0);
            v[0] = 1;  // point 0: 0^0 = 1, every other power 0
            // Rows 1, 2, 3, ... use the points 1, 2, 4, ...; at most 31 powers of 2 are needed,
            // far fewer than the 255 after which they repeat, so all points differ.
            uint8_t point = 1;
            for (int r = 1; r < n; ++r) {
                uint8_t p = 1;
                for (int c = 0; c < k; ++c) {
                    v[size_t(r) * k + c] = p;
                    p = f.mul[p][point];
                }
                point = f.mul[point][2];
            }
            std::vector<uint8_t> top(v.begin(), v.begin() + size_t(k) * k);
            if (!Invert(top, k)) std::abort();  // a Vandermonde block of distinct points is regular
            std::vector<uint8_t>& out = g[k];
            // The product turns the top k rows into the identity, so data frames travel unchanged,
            // while any k rows stay invertible. For k = 2 the rows of V are (1,0), (1,1), (1,2),
            // ... and the first parity row becomes (3,2): parity = 3 * d0 ^ 2 * d1.
            out.assign(size_t(n) * k, 0);
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < k; ++c) {
                    uint8_t acc = 0;
                    for (int j = 0; j < k; ++j) acc ^= f.mul[v[size_t(r) * k + j]][top[size_t(j) * k + c]];
                    out[size_t(r) * k + c] = acc;
                }
        }
    }
};

const Generators& Gens() {
    static const Generators gens;
    return gens;
}

}  // namespace

// Multiplies by shift and XOR, reducing by 0x11D as soon as bit 8 appears: 0x80 * 2 gives 0x100,
// then 0x1D.
uint8_t GfMulSlow(uint8_t a, uint8_t b) {
    unsigned x = a, y = b, r = 0;
    while (y) {
        if (y & 1) r ^= x;
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
        y >>= 1;
    }
    return uint8_t(r);
}

std::vector<uint8_t> GeneratorRow(int k, int row) {
    if (k < 1 || k > kMaxK || row < 0 || row >= k + kMaxParityRows) return {};
    const std::vector<uint8_t>& g = Gens().g[k];
    return std::vector<uint8_t>(g.begin() + size_t(row) * k, g.begin() + size_t(row + 1) * k);
}

// Solves for the data frames from exactly k received ones: the generator rows of their indexes
// form a matrix whose inverse, multiplied by the frames, gives the data. frames[j] must belong to
// indexes[j] and hold len bytes; the order is free. When it returns false, dataOut is unchanged.
bool DecodeGroup(int k, const std::vector<int>& indexes, const std::vector<const uint8_t*>& frames,
                 size_t len, std::vector<std::vector<uint8_t>>* dataOut) {
    if (k < 1 || k > kMaxK || int(indexes.size()) != k || int(frames.size()) != k || !dataOut)
        return false;
    uint32_t seen = 0;
    for (int idx : indexes) {
        if (idx < 0 || idx >= k + kMaxParityRows || (seen >> idx) & 1u) return false;
        seen |= 1u << idx;
    }
    const Field& f = F();
    const std::vector<uint8_t>& g = Gens().g[k];
    std::vector<uint8_t> a(size_t(k) * k);
    for (int i = 0; i < k; ++i)
        std::memcpy(&a[size_t(i) * k], &g[size_t(indexes[i]) * k], size_t(k));
    if (!Invert(a, k)) return false;
    dataOut->assign(size_t(k), std::vector<uint8_t>(len, 0));
    for (int m = 0; m < k; ++m) {
        std::vector<uint8_t>& out = (*dataOut)[m];
        if ((seen >> m) & 1u) {  // received as is
            const int j = int(std::find(indexes.begin(), indexes.end(), m) - indexes.begin());
            std::memcpy(out.data(), frames[j], len);
            continue;
        }
        for (int j = 0; j < k; ++j) {
            const uint8_t c = a[size_t(m) * k + j];
            if (c == 0) continue;
            const uint8_t* row = f.mul[c];
            const uint8_t* src = frames[j];
            for (size_t b = 0; b < len; ++b) out[b] ^= row[src[b]];
        }
    }
    return true;
}

}  // namespace fectest

namespace {
constexpr size_t kMaxLosses = 10000;
constexpr size_t kRestartRun = 8;
constexpr uint32_t kMaxSampleBytes = 256u << 20;  // a larger total length is taken as garbage

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
}  // namespace

// One FEC group while it is collected and for a while after. Indexes 0 to k - 1 are data, those
// from k on parity; bit i of recv and rebuilt stands for frame i in buf. assembled is set once
// Finish has handed the data on.
struct FecDepacketizer::Group {
    int k = 0;
    int rHdr = 0;
    uint32_t recv = 0;     // indexes received
    uint32_t rebuilt = 0;  // data indexes rebuilt from parity
    int count = 0;
    int dataCount = 0;
    int maxDataIndex = -1;
    bool assembled = false;
    std::vector<uint8_t> buf;  // 32 frames of frameLen bytes, by index

    uint8_t* Frame(int idx, int flen) { return buf.data() + size_t(idx) * flen; }
    bool DataKnown(int idx) const { return ((recv | rebuilt) >> idx) & 1u; }
};

// A frameLen of 0 or less means the length is learned from the first datagram with acceptable
// sizes; fewer than 2 held groups are raised to 2.
FecDepacketizer::FecDepacketizer(int frameLen, int holdGroups)
    : frameLen_(frameLen > 0 ? frameLen : 0), holdGroups_(std::max(holdGroups, 2)) {}

FecDepacketizer::~FecDepacketizer() = default;

void FecDepacketizer::AddLoss(FecLoss::Kind kind, int64_t group, int index, std::string detail) {
    if (losses_.size() < kMaxLosses) losses_.push_back(FecLoss{kind, group, index, std::move(detail)});
}

// Checks a whole datagram, then files its packets and closes the groups that became ready. Layout:
// packet count and type, R - 1 and K - 1, a 2-byte sequence number, then equal packets of a 2-byte
// header and a frame. False means no packet was taken because the datagram is malformed; late or
// duplicate packets still give true.
bool FecDepacketizer::Push(const uint8_t* data, size_t len) {
    ++stats_.datagrams;
    char why[128];
    auto refuse = [&](const char* what) {
        ++stats_.malformedDatagrams;
        AddLoss(FecLoss::kMalformedDatagram, -1, -1, what);
        return false;
    };
    if (!data || len < 4 + 2 + 1) return refuse("datagram too short");
    const int unitType = data[0] & 15;
    const int n = data[0] >> 4;
    if (unitType != 1) return refuse("unit type is not 1");
    // Must stand before the modulo and the division by n below.
    if (n == 0) return refuse("no FEC packet in the unit");
    const int k = (data[1] & 15) + 1;
    const int rHdr = (data[1] >> 4) + 1;
    const size_t body = len - 4;
    if (body % size_t(n) != 0) return refuse("unit body not a whole number of packets");
    const size_t plen = body / size_t(n);
    if (plen < 2 + 9 || plen > 65535) return refuse("bad packet length");  // a frame holds 8 + 1 bytes at least
    const int flen = int(plen - 2);
    if (frameLen_ == 0) frameLen_ = flen;
    if (flen != frameLen_) {
        std::snprintf(why, sizeof why, "frame length %d, expected %d", flen, frameLen_);
        return refuse(why);
    }
    // Every packet header must be sound before any packet is taken.
    for (int i = 0; i < n; ++i) {
        // Bits 0 to 9 are the group number, bit 10 the last-of-group flag, bits 11 to 15 the
        // index.
        const uint16_t hdr = Le16(data + 4 + size_t(i) * plen);
        const int idx = hdr >> 11;
        const int last = (hdr >> 10) & 1;
        if (idx >= k + rHdr) {
            std::snprintf(why, sizeof why, "index %d beyond K %d + R %d", idx, k, rHdr);
            return refuse(why);
        }
        // An R of 0 is written like an R of 1: then data index K-1 may carry the flag.
        const bool mustLast = idx == k + rHdr - 1;
        // With K = 4 and R = 1, index 4 must carry the flag and index 3 may.
        const bool mayLast = mustLast || (rHdr == 1 && idx == k - 1);
        if ((last && !mayLast) || (!last && mustLast)) {
            std::snprintf(why, sizeof why, "last-of-group flag %d wrong for index %d", last, idx);
            return refuse(why);
        }
    }
    const uint16_t seq = Le16(data + 2);
    if (haveUnitSeq_) {
        // Forward distance modulo 65536: from 65535 to 2 is 3, so 2 units are missing. A repeat or
        // an older number (0, or 32768 and up) leaves the state alone.
        const uint16_t d = uint16_t(seq - lastUnitSeq_);
        if (d >= 1 && d < 32768) {
            stats_.unitSequenceGaps += d - 1;
            lastUnitSeq_ = seq;
        }
    } else {
        haveUnitSeq_ = true;
        lastUnitSeq_ = seq;
    }

    // Equal to n when every packet was late or a duplicate; any other datagram ends the run in the
    // branch below.
    if (TakePackets(data, n, plen, k, rHdr) == n) {
        // A run of datagrams all for groups given up long ago: the sender started a new stream
        // (groups from 0 again). End the old one and replay the run into the new one.
        lateRun_.emplace_back(data, data + len);
        if (lateRun_.size() >= kRestartRun) {
            std::vector<std::vector<uint8_t>> run;
            // Moved out before Flush, which clears lateRun_.
            run.swap(lateRun_);
            ++stats_.streamRestarts;
            Flush();
            stats_.latePackets -= std::min<uint64_t>(stats_.latePackets, run.size());
            for (const std::vector<uint8_t>& d : run) {
                const int dn = d[0] >> 4;
                TakePackets(d.data(), dn, (d.size() - 4) / size_t(dn), (d[1] & 15) + 1, (d[1] >> 4) + 1);
                Advance(false);
            }
            return true;
        }
    } else {
        lateRun_.clear();
        runLate_ = runDup_ = 0;
    }
    Advance(false);
    return true;
}

// Files the datagram's packets into their groups; answers how many were not taken (late or
// duplicate).
int FecDepacketizer::TakePackets(const uint8_t* data, int n, size_t plen, int k, int rHdr) {
    char why[128];
    int late = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t* p = data + 4 + size_t(i) * plen;
        const uint16_t hdr = Le16(p);
        const int g10 = hdr & 1023;
        const int idx = hdr >> 11;
        int64_t abs;
        if (!started_) {
            started_ = true;
            abs = g10;
            newest_ = next_ = abs;
        } else {
            // Widens the 10-bit group number to the running number nearest newest_. With newest_ =
            // 1023, number 1 gives 2 and becomes 1025; with newest_ = 1024, number 1023 gives 1023
            // - 1024 = -1 and becomes 1023.
            int diff = (g10 - int(((newest_ % 1024) + 1024) % 1024) + 1024) % 1024;
            if (diff >= 512) diff -= 1024;
            abs = newest_ + diff;
        }
        auto found = groups_.find(abs);
        // A closed group still in groups_ goes on taking packets, so late parity can be checked; a
        // group already erased, or passed without a packet, lands here.
        if (found == groups_.end() && abs < next_) {
            if (handedOn_) {  // that group was given up already
                ++stats_.latePackets;
                ++late;
                continue;
            }
            next_ = abs;  // nothing handed on yet: an earlier group still opens the stream
        }
        std::unique_ptr<Group>& slot = groups_[abs];
        if (!slot) {
            slot.reset(new Group);
            slot->k = k;
            slot->rHdr = rHdr;
            slot->buf.assign(size_t(32) * frameLen_, 0);
        } else if (slot->k != k) {
            std::snprintf(why, sizeof why, "K %d in a group of K %d", k, slot->k);
            ++stats_.malformedDatagrams;
            AddLoss(FecLoss::kMalformedDatagram, abs, idx, why);
            continue;
        }
        Group& g = *slot;
        if ((g.recv >> idx) & 1u) {
            ++stats_.duplicatePackets;
            ++late;  // a new stream's packet can meet an old group still kept
            continue;
        }
        if (g.assembled && idx < k) {  // too late for assembly
            if ((g.rebuilt >> idx) & 1u) {  // cross-check the frame rebuilt from parity
                g.recv |= 1u << idx;
                ++stats_.packets;
                if (std::memcmp(g.Frame(idx, frameLen_), p + 2, size_t(frameLen_)) != 0) {
                    ++stats_.parityMismatches;
                    AddLoss(FecLoss::kParityMismatch, abs, idx, "late data differs from the rebuilt frame");
                }
            } else {
                ++stats_.latePackets;
                ++late;
            }
            continue;
        }
        std::memcpy(g.Frame(idx, frameLen_), p + 2, size_t(frameLen_));
        g.recv |= 1u << idx;
        g.rHdr = std::max(g.rHdr, rHdr);
        ++g.count;
        if (idx < k) {
            ++g.dataCount;
            g.maxDataIndex = std::max(g.maxDataIndex, idx);
        }
        ++stats_.packets;
        lastK_ = k;
        if (abs > newest_) newest_ = abs;
    }
    return late;
}

// Rebuilds missing data frames in place from the first k packets by index, so received data is
// used before parity. Needs at least k packets in recv; on false the group is unchanged.
bool FecDepacketizer::Decode(Group& g) {
    std::vector<int> idx;
    std::vector<const uint8_t*> frames;
    for (int i = 0; i < 32 && int(idx.size()) < g.k; ++i)
        if ((g.recv >> i) & 1u) {
            idx.push_back(i);
            frames.push_back(g.Frame(i, frameLen_));
        }
    std::vector<std::vector<uint8_t>> data;
    if (!fectest::DecodeGroup(g.k, idx, frames, size_t(frameLen_), &data)) return false;
    for (int m = 0; m < g.k; ++m)
        if (!((g.recv >> m) & 1u)) {
            std::memcpy(g.Frame(m, frameLen_), data[m].data(), size_t(frameLen_));
            g.rebuilt |= 1u << m;
            ++stats_.framesRebuilt;
        }
    return true;
}

// Recomputes each received parity frame from the group's data and compares. Parity that Decode
// used fits by construction; the surplus is what can expose a wrong rebuild. With a data frame
// still unknown nothing can be compared.
void FecDepacketizer::CheckParity(int64_t group, Group& g) {
    for (int m = 0; m < g.k; ++m)
        if (!g.DataKnown(m)) return;
    std::vector<uint8_t> acc(static_cast<size_t>(frameLen_));
    for (int p = g.k; p < 32; ++p) {
        if (!((g.recv >> p) & 1u)) continue;
        const std::vector<uint8_t> row = fectest::GeneratorRow(g.k, p);
        if (row.empty()) continue;
        std::fill(acc.begin(), acc.end(), 0);
        // parity = sum of row[i] * data_i, computed through the decoder's own field
        for (int i = 0; i < g.k; ++i) {
            const uint8_t c = row[size_t(i)];
            if (!c) continue;
            const uint8_t* src = g.Frame(i, frameLen_);
            uint8_t tab[256];
            for (int b = 0; b < 256; ++b) tab[b] = fectest::GfMulSlow(c, uint8_t(b));
            for (int b = 0; b < frameLen_; ++b) acc[size_t(b)] ^= tab[src[b]];
        }
        ++stats_.parityChecked;
        if (std::memcmp(acc.data(), g.Frame(p, frameLen_), size_t(frameLen_)) != 0) {
            ++stats_.parityMismatches;
            AddLoss(FecLoss::kParityMismatch, group, p, "parity differs from the rebuilt group");
        }
    }
}

// Hands the group's data frames to Assemble in index order, with nullptr for a lost one, so that
// the sample in progress learns of the hole at the right place.
void FecDepacketizer::Finish(Group& g, bool newest) {
    handedOn_ = true;
    int lostHere = 0;
    int upTo = g.k;
    // The stream's last group: frames behind the last one received were never sent.
    if (newest && g.count < g.k) upTo = g.maxDataIndex + 1;
    for (int i = 0; i < upTo; ++i) {
        if (g.DataKnown(i)) {
            Assemble(i, g.Frame(i, frameLen_));
        } else {
            ++lostHere;
            Assemble(i, nullptr);
        }
    }
    g.assembled = true;
    if (lostHere) {
        ++stats_.groupsIncomplete;
        stats_.framesLost += uint64_t(lostHere);
    } else {
        ++stats_.groupsComplete;
        if (g.rebuilt) ++stats_.groupsRecovered;
    }
}

// Closes groups strictly in order from next_, since samples run across frames and groups. A group
// that can be completed goes at once; one that can't blocks the later ones until newest_ is
// holdGroups_ ahead or the stream is flushed.
void FecDepacketizer::Advance(bool flushing) {
    if (!started_) return;
    while (next_ <= newest_) {
        auto it = groups_.find(next_);
        Group* g = it == groups_.end() ? nullptr : it->second.get();
        curGroup_ = next_;
        if (g && !g->assembled && (g->dataCount == g->k || g->count >= g->k)) {
            if (g->dataCount < g->k && !Decode(*g)) {
                AddLoss(FecLoss::kGroupIncomplete, next_, -1, "erasure decoding failed");
            }
            Finish(*g, false);
            ++next_;
            continue;
        }
        // With holdGroups_ = 3, group 10 is waited for until group 13 appears.
        if (!flushing && newest_ - next_ < holdGroups_) break;
        if (g) {
            char why[96];
            std::snprintf(why, sizeof why, "%d of %d packets (%d data)", g->count, g->k, g->dataCount);
            const bool last = flushing && next_ == newest_;
            // No loss is recorded for the last group when its data has no hole: 5 data packets
            // with highest index 4 mean a group that ended early.
            if (!(last && g->dataCount == g->maxDataIndex + 1))
                AddLoss(FecLoss::kGroupIncomplete, next_, -1, why);
            Finish(*g, last);
        } else if (lastK_ > 0) {
            AddLoss(FecLoss::kGroupIncomplete, next_, -1, "no packet of the group");
            handedOn_ = true;
            for (int i = 0; i < lastK_; ++i) Assemble(i, nullptr);
            ++stats_.groupsIncomplete;
            stats_.framesLost += uint64_t(lastK_);
        }
        ++next_;
    }
    // Closed groups stay a while so late parity can be checked against the rebuilt frames.
    for (auto it = groups_.begin(); it != groups_.end();) {
        if (it->first < next_ && (flushing || newest_ - it->first >= holdGroups_)) {
            CheckParity(it->first, *it->second);
            it = groups_.erase(it);
        } else {
            ++it;
        }
    }
}

// Reads cur_ for its group, index and size, so it must run before cur_ is reset.
void FecDepacketizer::AddSampleLoss(const char* why) {
    ++stats_.samplesLost;
    char text[160];
    std::snprintf(text, sizeof text, "%s (%zu of %u bytes)", why, cur_.data.size(), curTotal_);
    AddLoss(FecLoss::kSampleLost, cur_.group, cur_.index, text);
}

void FecDepacketizer::EndSampleAsLost(const char* why) {
    if (!inSample_) return;
    AddSampleLoss(why);
    inSample_ = false;
    orphanCounted_ = true;  // its further continuation records are no new loss
    pendingLoss_ = true;
    cur_ = FecSample();
}

// Records a frame that breaks the record rules. A sample in progress is lost with it; otherwise
// the flags keep the continuations that follow from being counted as another loss and mark the
// next sample as following one.
void FecDepacketizer::BadFrame(int index, const char* why) {
    ++stats_.malformedFrames;
    AddLoss(FecLoss::kMalformedFrame, curGroup_, index, why);
    if (inSample_) {
        EndSampleAsLost(why);
    } else {
        orphanCounted_ = true;
        pendingLoss_ = true;
    }
}

// Up to 7 spare bytes pass unchecked. Otherwise a record of type 4 must fill the rest: with frames
// of 1000 bytes and rl = 300, 700 bytes are left and its length field must be 692.
bool FecDepacketizer::PadOk(const uint8_t* frame, int rl) const {
    const int left = frameLen_ - rl;
    if (left < 8) return true;
    return frame[rl] == 4 && Le16(frame + rl + 2) == left - 8;
}

// Reads one frame in stream order and extends the current sample. Type 1 (key) or 2 starts one
// with an 8-byte header, type 3 continues it with a 4-byte one; bytes 2 and 3 give the record
// length, header included. A 2500-byte sample over 1000-byte frames is split into 992 + 996 + 512
// bytes, the last record being 516 long.
void FecDepacketizer::Assemble(int index, const uint8_t* frame) {
    if (!frame) {
        if (inSample_) {
            EndSampleAsLost("a frame of the sample was lost");
        } else {
            orphanCounted_ = false;  // continuations that follow belong to a lost start
            pendingLoss_ = true;
        }
        return;
    }
    const int type = frame[0];
    const int rl = Le16(frame + 2);
    if (type == 1 || type == 2) {
        if (inSample_) {
            // Only the old sample is lost; the new record is still read below.
            BadFrame(index, "new sample before the previous one was complete");
        }
        orphanCounted_ = false;
        const uint32_t total = Le32(frame + 4);
        // Computed in 64 bits so that a total near the top of 32 bits can't wrap. The match also
        // ensures that rl stays within the frame.
        const uint64_t want = std::min<uint64_t>(uint64_t(frameLen_), uint64_t(total) + 8);
        if (uint64_t(rl) != want || total > kMaxSampleBytes) {
            BadFrame(index, "first record length does not match the total length");
            return;
        }
        if (!PadOk(frame, rl)) {
            BadFrame(index, "bad pad marker behind a first record");
            return;
        }
        cur_ = FecSample();
        cur_.key = type == 1;
        cur_.group = curGroup_;
        cur_.index = index;
        cur_.afterLoss = pendingLoss_;
        // Reserves 4 MiB at most, so a large announced total costs memory only as its data
        // arrives.
        cur_.data.reserve(std::min<uint32_t>(total, 4u << 20));
        cur_.data.assign(frame + 8, frame + rl);
        curTotal_ = total;
        curChunk_ = 1;
        inSample_ = true;
    } else if (type == 3) {
        if (!inSample_) {
            if (!orphanCounted_) {  // the sample's start was lost with an earlier frame
                ++stats_.samplesLost;
                AddLoss(FecLoss::kSampleLost, curGroup_, index, "continuation of a lost sample start");
                orphanCounted_ = true;
                pendingLoss_ = true;
            }
            return;
        }
        const size_t remaining = size_t(curTotal_) - cur_.data.size();
        const size_t want = std::min<size_t>(size_t(frameLen_), remaining + 4);
        if (frame[1] != (curChunk_ & 255) || size_t(rl) != want) {
            BadFrame(index, "continuation record out of step");
            return;
        }
        if (!PadOk(frame, rl)) {
            BadFrame(index, "bad pad marker behind a continuation record");
            return;
        }
        cur_.data.insert(cur_.data.end(), frame + 4, frame + rl);
        ++curChunk_;
    } else {
        BadFrame(index, "frame does not start with a sample record");
        return;
    }
    // Reached after a first record too: a short sample, even an empty one, completes in a single
    // frame.
    if (cur_.data.size() == curTotal_) {
        ready_.push_back(std::move(cur_));
        cur_ = FecSample();
        inSample_ = false;
        pendingLoss_ = false;
        ++stats_.samples;
    }
}

bool FecDepacketizer::Pop(FecSample* out) {
    if (ready_.empty() || !out) return false;
    *out = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

// Closes every group without waiting, gives up an unfinished sample and resets the stream state,
// so the next packet opens a new stream. Finished samples, losses, statistics and the frame length
// stay.
void FecDepacketizer::Flush() {
    Advance(true);
    if (inSample_) EndSampleAsLost("stream ended inside the sample");
    started_ = false;
    handedOn_ = false;
    lateRun_.clear();
    runLate_ = runDup_ = 0;
    groups_.clear();
    haveUnitSeq_ = false;
    inSample_ = false;
    // Continuations that arrive before the new stream's first sample start are skipped and not
    // counted as a lost sample.
    orphanCounted_ = true;
    pendingLoss_ = false;
    cur_ = FecSample();
}
