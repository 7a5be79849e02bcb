// The receiver's video path before the decoder: takes the datagrams of the video port (the
// sender's RTP-style packets, or FEC datagrams rebuilt through the test depacketizer),
// checks each against the sender's packet rules, rebuilds the NAL units and hands out
// whole access units as an Annex-B stream (00 00 00 01 before every unit).
//
// RTP-style packet: 12-byte header (0x80 | key flag, marker | 96, sequence, timestamp 0, SSRC),
// then either one NAL unit (at most 1446 bytes) or a fragment: indicator (NRI | 28), header
// (start, end, NAL type) and up to 1444 bytes of the unit, whose first fragment begins with the
// NAL header byte itself. The marker sits on the last packet of a picture's last unit.
//
// Access units end at the marker (RTP-style) or where the next picture begins (FEC: first
// slice of a picture, or a parameter set, SEI or delimiter after a slice), and at Flush().
// Not thread-safe: one thread pushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class FecDepacketizer;

// The text of a violation, printf-style (at most 255 bytes).
std::string ViolationText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct VideoDepackStats {
    uint64_t datagrams = 0;     // pushed
    uint64_t packets = 0;       // RTP-style packets accepted
    uint64_t fragments = 0;     // of those, fragments
    uint64_t fecDatagrams = 0;  // FEC datagrams given to the depacketizer
    uint64_t fecDropped = 0;    // FEC datagrams dropped on purpose (simulated loss)
    uint64_t nalUnits = 0;      // units rebuilt
    uint64_t keyUnits = 0;      // of those, sequence parameter sets
    uint64_t accessUnits = 0;   // handed out
    uint64_t sequenceGaps = 0;  // missing sequence numbers (RTP-style or FEC unit numbers)
    uint64_t ssrcChanges = 0;   // new RTP streams after the first
};

class VideoDepacketizer {
public:
    using AccessUnitFn = std::function<void(std::vector<uint8_t>&& annexB)>;
    using ViolationFn = std::function<void(const std::string& text)>;

    // fec: datagrams are FEC datagrams; lossPerGroup: FEC packets dropped on purpose in each
    // group (a burst whose place moves from group to group; at most R of K + R can be rebuilt),
    // only in groups that parity can still reach (see PushFec).
    VideoDepacketizer(bool fec, int lossPerGroup, AccessUnitFn onAccessUnit, ViolationFn onViolation);
    ~VideoDepacketizer();

    void Push(const uint8_t* data, size_t len);
    // Ends the stream: FEC groups still open are given up, the last access unit handed out.
    void Flush();
    const VideoDepackStats& Stats() const { return stats_; }

private:
    void PushRtp(const uint8_t* p, size_t len);
    void PushFec(const uint8_t* p, size_t len);
    void PopFecSamples();
    void ReleaseHeld(bool all);
    void OnNal(const uint8_t* nal, size_t len, bool marker);
    void EndAccessUnit();
    void Violation(const std::string& text);

    bool fec_;
    int lossPerGroup_;
    AccessUnitFn onAccessUnit_;
    ViolationFn onViolation_;
    VideoDepackStats stats_;

    // RTP-style stream
    bool haveSsrc_ = false;
    uint32_t ssrc_ = 0;
    uint16_t nextSeq_ = 0;
    bool inFragment_ = false;
    int fragType_ = 0;
    int fragKey_ = 0;
    std::vector<uint8_t> fragUnit_;

    // FEC stream
    std::unique_ptr<FecDepacketizer> fecDep_;
    size_t lossesSeen_ = 0;  // depacketizer losses already reported
    bool haveUnitSeq_ = false;
    uint16_t nextUnitSeq_ = 0;
    std::deque<std::vector<uint8_t>> held_;  // FEC datagrams waiting for the simulated loss
    int newestGroup_ = 0;

    // access unit being built
    std::vector<uint8_t> au_;
    bool auHasSlice_ = false;
};
