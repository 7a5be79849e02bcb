/*
 * Turns raw video datagrams into Annex-B access units and reports broken packet rules through a
 * callback, carrying on where the data can still be used. Push routes by mode: PushRtp joins
 * fragments in fragUnit_, while PushFec passes datagrams, perhaps after a simulated loss, to a
 * FecDepacketizer whose samples PopFecSamples strips of their start codes. Both paths meet in
 * OnNal, which collects units in au_ until EndAccessUnit gives them to the caller. Flush must come
 * last, as held datagrams and the final access unit may otherwise stay inside.
 */
#include "videodepack.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fec_depacketizer.h"

namespace {

constexpr size_t kRtpHeader = 12;
// 12 header bytes plus a 1446-byte unit, or plus 2 fragment bytes and kFragmentPayload: 12 + 2 +
// 1444 = 1458.
constexpr size_t kMaxVideoPacket = 1458;
constexpr size_t kFragmentPayload = 1444;
constexpr int kFuType = 28;
// A 4-byte unit header, a 2-byte packet header and one 1000-byte frame, the frame length given to
// FecDepacketizer.
constexpr size_t kFecVideoDatagram = 1006;

bool IsSlice(int type) { return type >= 1 && type <= 5; }
// Units that may only open an access unit (SEI, parameter sets, delimiter, and the range
// reserved for such units).
bool OpensAccessUnit(int type) { return type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18); }

}  // namespace

std::string ViolationText(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

VideoDepacketizer::VideoDepacketizer(bool fec, int lossPerGroup, AccessUnitFn onAccessUnit,
                                     ViolationFn onViolation)
    : fec_(fec),
      lossPerGroup_(lossPerGroup < 0 ? 0 : lossPerGroup),
      onAccessUnit_(std::move(onAccessUnit)),
      onViolation_(std::move(onViolation)) {
    // fecDep_ exists only in FEC mode, so PushFec, ReleaseHeld and PopFecSamples may run only
    // there.
    if (fec_) fecDep_.reset(new FecDepacketizer(1000, 3));
}

VideoDepacketizer::~VideoDepacketizer() = default;

void VideoDepacketizer::Violation(const std::string& text) {
    if (onViolation_) onViolation_(text);
}

void VideoDepacketizer::Push(const uint8_t* data, size_t len) {
    stats_.datagrams++;
    if (fec_)
        PushFec(data, len);
    else
        PushRtp(data, len);
}

void VideoDepacketizer::PushRtp(const uint8_t* p, size_t len) {
    if (len < kRtpHeader + 1) {
        Violation(ViolationText("video: packet too short (%zu bytes)", len));
        return;
    }
    if (len > kMaxVideoPacket) Violation(ViolationText("video: packet too long (%zu bytes)", len));
    uint8_t b0 = p[0];
    if ((b0 & 0xF0) != 0x80 || (b0 & 0x0F) > 1) {
        Violation(ViolationText("video: wrong header byte 0x%02x", b0));
        return;
    }
    int key = b0 & 0x01;
    bool marker = (p[1] & 0x80) != 0;
    if ((p[1] & 0x7F) != 96) Violation(ViolationText("video: wrong payload type %d", p[1] & 0x7F));
    uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    uint32_t ts = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    uint32_t ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
    if (ts != 0) Violation(ViolationText("video: nonzero timestamp %u", ts));
    // The first packet and each change of SSRC set the expected sequence number afresh, so no gap
    // is counted there.
    if (!haveSsrc_ || ssrc != ssrc_) {
        // a new pipeline: new SSRC and sequence numbers, nothing carried over
        if (haveSsrc_) {
            stats_.ssrcChanges++;
            if (inFragment_) Violation("video: unit cut by a new stream");
            EndAccessUnit();
        }
        haveSsrc_ = true;
        ssrc_ = ssrc;
        inFragment_ = false;
    } else if (seq != nextSeq_) {
        // 16-bit arithmetic carries the count over the wrap: expected 65535, got 2, gives 3
        // missing.
        uint16_t missing = static_cast<uint16_t>(seq - nextSeq_);
        stats_.sequenceGaps += missing;
        Violation(ViolationText("video: sequence gap, expected %u got %u", nextSeq_, seq));
        // A unit with a hole can't be rebuilt, so its beginning is dropped; its remaining
        // fragments are then refused as having no start.
        if (inFragment_) {
            inFragment_ = false;
            fragUnit_.clear();
        }
    }
    nextSeq_ = static_cast<uint16_t>(seq + 1);
    stats_.packets++;

    const uint8_t* payload = p + kRtpHeader;
    size_t n = len - kRtpHeader;
    if (payload[0] & 0x80) Violation(ViolationText("video: forbidden bit set in unit header (seq %u)", seq));
    int type = payload[0] & 0x1F;
    if (type != kFuType) {
        if (inFragment_) {
            Violation(ViolationText("video: unit of a fragment never ended (seq %u)", seq));
            inFragment_ = false;
            fragUnit_.clear();
        }
        if (key != (type == 7 ? 1 : 0))
            Violation(ViolationText("video: key flag %d on a unit of type %d (seq %u)", key, type, seq));
        OnNal(payload, n, marker);
        return;
    }

    // a fragment
    stats_.fragments++;
    if (n < 3) {
        Violation(ViolationText("video: fragment too short (seq %u)", seq));
        return;
    }
    uint8_t header = payload[1];
    bool start = (header & 0x80) != 0;
    bool end = (header & 0x40) != 0;
    int unitType = header & 0x1F;
    const uint8_t* part = payload + 2;
    size_t partLen = n - 2;
    if (header & 0x20) Violation(ViolationText("video: reserved bit set in fragment header (seq %u)", seq));
    if (start && end) Violation(ViolationText("video: fragment both start and end (seq %u)", seq));
    if (key != (unitType == 7 ? 1 : 0))
        Violation(ViolationText("video: key flag %d on a fragment of type %d (seq %u)", key, unitType, seq));
    if (marker && !end) Violation(ViolationText("video: marker on the wrong packet (fragment seq %u)", seq));
    // All fragments but the last must be full: a 3000-byte unit travels as 1444 + 1444 + 112.
    if (!end && partLen != kFragmentPayload)
        Violation(ViolationText("video: fragment size %zu, expected %zu (seq %u)", partLen, kFragmentPayload, seq));
    if (start) {
        if (inFragment_) Violation(ViolationText("video: fragment restarted before its end (seq %u)", seq));
        // the first fragment begins with the unit's own header byte
        if ((part[0] & 0x1F) != unitType || (part[0] & 0x60) != (payload[0] & 0x60))
            Violation(ViolationText("video: first fragment does not begin with the unit header (seq %u)", seq));
        inFragment_ = true;
        fragType_ = unitType;
        fragKey_ = key;
        fragUnit_.assign(part, part + partLen);
    } else {
        if (!inFragment_) {
            Violation(ViolationText("video: fragment without start (seq %u)", seq));
            return;
        }
        if (unitType != fragType_ || key != fragKey_)
            Violation(ViolationText("video: fragment type changed inside a unit (seq %u)", seq));
        fragUnit_.insert(fragUnit_.end(), part, part + partLen);
    }
    if (end) {
        inFragment_ = false;
        // 1446 is the largest unit one packet carries (1458 - 12). The rebuilt size includes the
        // unit's header byte, so the two compare directly.
        if (fragUnit_.size() <= 1446)
            Violation(ViolationText("video: fragmented unit of %zu bytes fits one packet", fragUnit_.size()));
        std::vector<uint8_t> unit;
        unit.swap(fragUnit_);
        OnNal(unit.data(), unit.size(), marker);
    }
}

void VideoDepacketizer::PushFec(const uint8_t* p, size_t len) {
    if (len != kFecVideoDatagram) Violation(ViolationText("fec: datagram of %zu bytes, expected 1006", len));
    // Header bytes up to p[5] are read here and in ReleaseHeld, so anything shorter is dropped
    // after the report.
    if (len < 6) return;
    // 0x11 is one packet in a unit of type 1; 0x2F is K = 16 (low nibble + 1) and R = 3 (high
    // nibble + 1), as FecDepacketizer reads them.
    if (p[0] != 0x11 || p[1] != 0x2F)
        Violation(ViolationText("fec: wrong header byte 0x%02x 0x%02x", p[0], p[1]));
    uint16_t unitSeq = static_cast<uint16_t>(p[2] | (p[3] << 8));
    if (haveUnitSeq_ && unitSeq != nextUnitSeq_) {
        stats_.sequenceGaps += static_cast<uint16_t>(unitSeq - nextUnitSeq_);
        Violation(ViolationText("fec: unit sequence gap, expected %u got %u", nextUnitSeq_, unitSeq));
    }
    haveUnitSeq_ = true;
    nextUnitSeq_ = static_cast<uint16_t>(unitSeq + 1);

    if (lossPerGroup_ <= 0) {
        stats_.fecDatagrams++;
        fecDep_->Push(p, len);
        PopFecSamples();
        return;
    }
    // Simulated loss: a group's packets are held until a group two further on begins, so its
    // parity (sent along with the next group) has been sent; only then are some dropped. The
    // groups still held at the end of the stream pass whole, as no parity can follow them.
    int group = (p[4] | (p[5] << 8)) & 0x3FF;
    // Group numbers wrap at 1024, so a forward distance below 512 counts as newer: after 1023,
    // group 1 is 2 ahead and becomes the newest. With an empty queue the datagram's group is taken
    // as it is.
    if (held_.empty() || ((group - newestGroup_ + 1024) % 1024) < 512) newestGroup_ = group;
    held_.emplace_back(p, p + len);
    ReleaseHeld(false);
}

// Passes held datagrams of groups old enough to the depacketizer in arrival order, less the
// simulated losses; with all set, everything goes and nothing is dropped.
void VideoDepacketizer::ReleaseHeld(bool all) {
    std::deque<std::vector<uint8_t>> keep;
    for (auto& d : held_) {
        int group = (d[4] | (d[5] << 8)) & 0x3FF;
        int behind = (newestGroup_ - group + 1024) % 1024;
        // With newest group 5, groups 4 and 5 stay and group 3 goes. A distance of 512 or more
        // means a group ahead of the newest, which stays too.
        if (!all && (behind < 2 || behind >= 512)) {
            keep.push_back(std::move(d));
            continue;
        }
        if (!all) {
            int k = (d[1] & 0x0F) + 1;
            int r = (d[1] >> 4) + 1;
            int index = (d[4] | (d[5] << 8)) >> 11;
            int n = k + r;
            // The burst starts 7 indexes further on in each group and wraps at K + R. With n = 19
            // and 3 losses, group 1 loses 7, 8, 9 and group 8 (56 % 19 = 18) loses 18, 0, 1.
            int first = (group * 7) % n;
            if ((index - first + n) % n < lossPerGroup_) {
                stats_.fecDropped++;
                continue;
            }
        }
        stats_.fecDatagrams++;
        fecDep_->Push(d.data(), d.size());
    }
    held_.swap(keep);
    PopFecSamples();
}

void VideoDepacketizer::PopFecSamples() {
    FecSample s;
    while (fecDep_->Pop(&s)) {
        const uint8_t* d = s.data.data();
        size_t n = s.data.size();
        size_t sc = 0;
        // The start code is cut off, since OnNal writes its own; at least one byte must follow it,
        // as the unit type is read from there.
        if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1)
            sc = 4;
        else if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1)
            sc = 3;
        if (sc == 0 || n <= sc) {
            Violation(ViolationText("fec: sample of %zu bytes without a start code", n));
            continue;
        }
        int type = d[sc] & 0x1F;
        if (s.key != (type == 7))
            Violation(ViolationText("fec: key flag %d on a unit of type %d", s.key ? 1 : 0, type));
        // No marker comes with a FEC sample, so OnNal finds the picture boundaries from the unit
        // types.
        OnNal(d + sc, n - sc, false);
    }
    const auto& losses = fecDep_->Losses();
    for (; lossesSeen_ < losses.size(); ++lossesSeen_) Violation("fec: " + losses[lossesSeen_].detail);
}

void VideoDepacketizer::OnNal(const uint8_t* nal, size_t len, bool marker) {
    if (len == 0) return;
    stats_.nalUnits++;
    int type = nal[0] & 0x1F;
    if (type == 7) stats_.keyUnits++;
    // An H.264 slice header begins with the number of its first macroblock, Exp-Golomb coded; 0 is
    // the single bit 1, so a set top bit means the picture starts here.
    bool firstSliceOfPicture = IsSlice(type) && len > 1 && (nal[1] & 0x80);
    // Parameter sets and SEI ahead of the first slice stay in the same access unit; only after a
    // slice do they begin the next one.
    if (auHasSlice_ && (OpensAccessUnit(type) || firstSliceOfPicture)) {
        if (!fec_) Violation(ViolationText("video: marker missing on the last packet of a picture (next unit type %d)", type));
        EndAccessUnit();
    }
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    au_.insert(au_.end(), kStart, kStart + 4);
    au_.insert(au_.end(), nal, nal + len);
    if (IsSlice(type)) auHasSlice_ = true;
    if (marker) {
        if (!IsSlice(type)) Violation(ViolationText("video: marker on the wrong packet (unit type %d)", type));
        EndAccessUnit();
    }
}

void VideoDepacketizer::EndAccessUnit() {
    if (au_.empty()) return;
    stats_.accessUnits++;
    std::vector<uint8_t> au;
    au.swap(au_);
    auHasSlice_ = false;
    if (onAccessUnit_) onAccessUnit_(std::move(au));
}

void VideoDepacketizer::Flush() {
    if (fec_) {
        // The order matters: held datagrams go in first, the depacketizer then closes its open
        // groups, and the samples this frees are popped before the last access unit ends.
        ReleaseHeld(true);
        fecDep_->Flush();
        PopFecSamples();
    } else if (inFragment_) {
        Violation("video: stream ended inside a fragmented unit");
        inFragment_ = false;
        fragUnit_.clear();
    }
    EndAccessUnit();
}
