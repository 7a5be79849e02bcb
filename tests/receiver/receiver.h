// The stand-in receiver: plays the receiver's side of a cast on loopback (or another given
// address) for the tests.
//   - TCP control server (port 10000 unless told otherwise, 0 = any free port): reads the
//     framed greeting and answers with a reply that names the video port, the server type and
//     FEC on or off (optionally first with other messages), records every message with its
//     arrival time, parses the host information, sends EN_MSG_TICK every tickIntervalMs and
//     sends any message on request or on a schedule, floods messages, or closes the connection.
//   - UDP video: RTP-style packets or FEC datagrams (optional loss of some packets per FEC
//     group), rebuilt into an Annex-B stream and decoded with libavcodec.
//   - UDP audio (port 39999 unless told otherwise): 1932-byte packets, PCM joined.
//   - A report of everything received and a list of protocol violations.
// Threads: one each for control, video (also decodes) and audio; the report, the pictures, the
// streams and the action queue live under one mutex; waiting helpers block on a condition
// variable signalled by those threads. Every public method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ctrlmsg.h"
#include "h264decode.h"
#include "mdns_announcer.h"
#include "wait_until.h"

struct ReceiverOptions {
    std::string bindAddress = "127.0.0.1";
    uint16_t controlPort = CTRL_SERVER_PORT;  // 0: any free port
    uint16_t videoPort = 0;                   // UDP video port to bind; 0: any free port
    uint16_t audioPort = AUDIO_SERVER_PORT;   // 0: any free port
    // Value of reply bytes 4..7; -1: the bound video port (set high bits to test that only
    // the low 16 bits count).
    int64_t announcedVideoPort = -1;
    uint32_t serverType = 1;
    bool fec = false;           // ask for FEC datagrams (reply byte 12 0xFE)
    int fecByte = -1;           // reply byte 12 as given (0..255) instead; fec still picks the path
    bool answerGreeting = true; // false: read greetings and never answer
    // Messages answered to the first greetings of a connection instead of the reply (each one
    // to one greeting), e.g. {0x66}: the sender must send its greeting again.
    std::vector<std::vector<uint8_t>> preReplies;
    // Bytes sent in the same write as the greeting reply, right behind it (e.g. framed
    // messages that must arrive with the reply).
    std::vector<uint8_t> withReply;
    int tickIntervalMs = 2000;  // keep-alive period once the reply went out; 0: never
    int fecLossPerGroup = 0;    // FEC packets dropped on purpose in every group (up to R)
    size_t keepPictures = 8;    // the latest decoded pictures kept for the test (0: none)
    size_t keepStreamBytes = 64u << 20;  // rebuilt Annex-B video kept up to this size
    size_t keepPcmBytes = 64u << 20;     // joined audio kept up to this size
    // Announce the receiver by mDNS under this name ("_talvo._tcp", the control port, the bind
    // address) while it runs; empty: no announcement. Only inside a test's network namespace.
    std::string announceName;
};

struct ControlRecord {
    int connection = 0;          // 1 for the first accepted connection
    double at = 0;               // seconds since Start()
    std::vector<uint8_t> payload;
    uint8_t Id() const { return payload.empty() ? 0 : payload[0]; }
};

struct HostInfoRecord {
    int connection = 0;
    double at = 0;
    HostInfoFields fields{};
};

struct ReceiverReport {
    // control
    int connections = 0;          // accepted
    int peerCloses = 0;           // connections the sender closed
    int greetings = 0;            // greeting requests read
    int replies = 0;              // 0x99 replies sent
    int preRepliesSent = 0;
    int ticksSent = 0;
    int messagesSent = 0;         // other messages sent on request
    uint64_t floodMessages = 0;   // messages of floods handed to the connection
    bool flooding = false;        // a flood runs: false once the control thread has ended it,
                                  // after which floodMessages no longer grows
    bool connected = false;       // a control connection is open now
    std::vector<ControlRecord> greetingRecords;
    std::vector<ControlRecord> messages;  // every message after the greeting (ticks, host info, ...)
    std::vector<HostInfoRecord> hostInfos;
    // video
    bool fec = false;
    uint64_t videoDatagrams = 0;
    uint64_t videoBytes = 0;
    uint64_t rtpPackets = 0;
    uint64_t fragments = 0;
    uint64_t fecDatagrams = 0;
    uint64_t fecDropped = 0;
    uint64_t nalUnits = 0;
    uint64_t keyUnits = 0;
    uint64_t accessUnits = 0;
    uint64_t videoSequenceGaps = 0;
    uint64_t ssrcChanges = 0;
    int64_t picturesDecoded = 0;
    int64_t decodeErrors = 0;
    int width = 0;                // of the last decoded picture
    int height = 0;
    // audio
    uint64_t audioPackets = 0;
    uint64_t audioSequenceGaps = 0;
    uint64_t pcmBytes = 0;        // PCM received (also past keepPcmBytes)
    std::vector<std::string> violations;  // the first 1000
    uint64_t violationCount = 0;

    // Messages of one id, in arrival order.
    std::vector<ControlRecord> MessagesWithId(uint8_t id) const;
    int CountId(uint8_t id) const;
    // True when a violation contains this text.
    bool HasViolation(const std::string& piece) const;
};

class StandInReceiver {
public:
    explicit StandInReceiver(ReceiverOptions options = ReceiverOptions());
    ~StandInReceiver();
    StandInReceiver(const StandInReceiver&) = delete;
    StandInReceiver& operator=(const StandInReceiver&) = delete;

    // Binds the three sockets and starts the threads; false (with a line on stderr) when a
    // socket cannot be bound.
    bool Start();
    // Stops the threads, hands out the last access unit and closes everything. Idempotent.
    void Stop();

    uint16_t ControlPort() const { return controlPort_; }
    uint16_t VideoPort() const { return videoPort_; }
    uint16_t AudioPort() const { return audioPort_; }

    // Control actions, run by the control thread on the open connection (dropped when none).
    void SendMessage(const std::vector<uint8_t>& payload, int delayMs = 0);  // framed
    void SendRaw(const std::vector<uint8_t>& bytes, int delayMs = 0);        // as given
    void CloseConnection(int delayMs = 0);
    void SetTicking(bool on);
    // Sends the payloads (framed, in turn, over and over) for durationMs on the open connection
    // and on any that follows once its greeting is answered: `burst` of them every intervalMs,
    // as fast as the socket takes them; keep-alives and other sends go on between the bursts (a
    // keep-alive due while a burst waits for room queues behind it, so none is ever lost).
    void Flood(const std::vector<std::vector<uint8_t>>& payloads, int durationMs, int burst = 64,
               int intervalMs = 5);
    // Handy payloads.
    static std::vector<uint8_t> OneByte(uint8_t id) { return std::vector<uint8_t>(1, id); }
    static std::vector<uint8_t> EncoderReset(const EncoderResetFields& f);
    // `count` valid resets, each with other settings than the one before (every one a restart).
    static std::vector<std::vector<uint8_t>> ChangingEncoderResets(int count);
    // The payloads framed (length word, payload), back to back: bytes for SendRaw.
    static std::vector<uint8_t> Framed(const std::vector<std::vector<uint8_t>>& payloads);

    // Hands the video pending in the video thread (open FEC groups, the last access unit) to
    // the decoder now, as at the end of a stream. Waits until done (at most timeoutMs).
    bool FlushVideo(int timeoutMs = TimeBoundMs(2.0));

    ReceiverReport Report() const;
    std::vector<I420Picture> Pictures() const;     // the latest decoded pictures, oldest first
    std::vector<uint8_t> VideoStream() const;      // rebuilt Annex-B stream
    std::vector<uint8_t> Pcm() const;              // joined audio

    // Waiting helpers: true when the condition held before the timeout.
    bool WaitUntil(const std::function<bool(const ReceiverReport&)>& cond, int timeoutMs) const;
    bool WaitForPictures(int64_t n, int timeoutMs) const;
    bool WaitForMessages(uint8_t id, int count, int timeoutMs) const;
    bool WaitForHostInfos(size_t n, int timeoutMs) const;
    bool WaitForAudioPackets(uint64_t n, int timeoutMs) const;
    bool WaitForConnections(int n, int timeoutMs) const;
    bool WaitForPeerCloses(int n, int timeoutMs) const;

private:
    struct FloodPlan {
        std::vector<std::vector<uint8_t>> payloads;
        std::chrono::steady_clock::time_point until;
        int burst = 0;
        int intervalMs = 0;
    };
    void FloodStep(const FloodPlan& plan);
    void SendFloodBytes();
    bool FinishFlood();  // the partly sent burst goes out first; false when it cannot
    struct Action {
        enum Kind { kSend, kRaw, kClose, kFlushVideo } kind;
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    void ControlLoop();
    void VideoLoop();
    void AudioLoop();
    void HandleControlBytes(int fd);
    void HandleControlMessage(int fd, const uint8_t* msg, uint32_t len);
    bool SendFramed(int fd, const uint8_t* payload, size_t len,
                    const std::vector<uint8_t>& tail = {});  // tail: raw, same write
    void CloseControl(bool byPeer);
    void OnAudio(const uint8_t* p, size_t len);
    void OnAccessUnit(std::vector<uint8_t>&& au, H264Decoder& decoder);
    void OnPicture(const I420Picture& pic);
    void AddViolation(const std::string& text);  // lock held
    void Wake(int fd);
    double Now() const;

    ReceiverOptions opt_;
    std::chrono::steady_clock::time_point start_;
    int listenFd_ = -1, videoFd_ = -1, audioFd_ = -1;
    int ctrlWake_ = -1, videoWake_ = -1, audioWake_ = -1;  // eventfds
    uint16_t controlPort_ = 0, videoPort_ = 0, audioPort_ = 0;
    std::thread controlThread_, videoThread_, audioThread_;
    bool running_ = false;

    // control thread only
    int connFd_ = -1;
    std::vector<uint8_t> connBuf_;
    size_t preReplyIndex_ = 0;
    bool replied_ = false;
    std::chrono::steady_clock::time_point nextTick_;
    std::vector<uint8_t> floodOut_;  // flood bytes not yet taken by the socket
    size_t floodIndex_ = 0;
    std::chrono::steady_clock::time_point floodNext_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    bool stop_ = false;
    bool ticking_ = true;
    std::vector<Action> actions_;
    std::shared_ptr<const FloodPlan> flood_;
    int flushRequests_ = 0;
    int flushesDone_ = 0;
    ReceiverReport report_;
    std::vector<I420Picture> pictures_;
    std::vector<uint8_t> stream_;
    std::vector<uint8_t> pcm_;
    bool haveAudioSsrc_ = false;
    uint32_t audioSsrc_ = 0;
    uint16_t nextAudioSeq_ = 0;
    bool sawLatestSize_ = false;  // a picture of the latest host-information size was decoded
    std::unique_ptr<MdnsAnnouncer> announcer_;  // test threads only (Start/Stop)
};

// The report as JSON (cJSON), for the test_receiver program.
std::string ReceiverReportToJson(const ReceiverReport& report);
