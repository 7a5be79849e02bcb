// Threads: ControlLoop (TCP), VideoLoop (UDP video, depacketizing and decoding), AudioLoop (UDP
// audio); test threads call the public methods. Shared: report_, pictures_, stream_, pcm_,
// actions_, flush counters, ticking_, stop_ and the audio stream state, all under mutex_.
// flood_ is under mutex_ as well; connFd_/connBuf_/replied_/nextTick_ and the flood's bytes and
// pace belong to the control thread alone.
#include "receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "resolution.h"
#include "videodepack.h"

namespace {

// Plays the receiving end of a cast for tests and records what a sender does. The control thread
// accepts one connection at a time, cuts its bytes into length-prefixed messages, answers the
// greeting and sends what tests queued, plus ticks and floods. The video thread passes datagrams
// through a depacketizer into a decoder, and the audio thread checks packet headers and collects
// samples. All of them write into one report under the mutex and signal the condition variable, on
// which the Wait methods sleep. Departures from the expected protocol become violations in the
// report instead of stopping the run.
constexpr size_t kMaxViolations = 1000;
// 12 bytes of RTP header and 1920 bytes of samples.
constexpr size_t kAudioPacket = 1932;
constexpr size_t kRtpHeader = 12;
// How long a message asked for waits for room behind a flood before it is dropped: the sender
// reads slower in the sanitizer builds, and a message must not be lost for that.
const int kRoomWaitMs = TimeBoundMs(1.0);

// Only the TCP listener reuses its address (a restart beside TIME_WAIT); on UDP the option
// would let the ephemeral video port land on the bound audio port.
bool BindSocket(int fd, const std::string& address, uint16_t port, uint16_t* bound,
                bool reuseAddress) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
    int on = 1;
    if (reuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    // With port 0 the kernel picks a free port, so the real number is read back from the socket.
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    *bound = ntohs(a.sin_port);
    return true;
}

// Reading an eventfd resets its counter, and the next read on the non-blocking descriptor fails,
// which ends the loop. Left undrained, it would make each later poll return at once.
void DrainEventFd(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) > 0) {
    }
}

// Ids the sender may use with no body; HandleControlMessage reports any other length for them as a
// violation.
bool OneByteSenderMessage(uint8_t id) {
    return id == EN_MSG_VSTART_SHARE || id == EN_MSG_VSTOP_SHARE || id == EN_MSG_ASTART_SHARE ||
           id == EN_MSG_ASTOP_SHARE || id == EN_MSG_FULL_SCREEN || id == EN_MSG_TICK;
}

}  // namespace

std::vector<ControlRecord> ReceiverReport::MessagesWithId(uint8_t id) const {
    std::vector<ControlRecord> out;
    for (const auto& m : messages)
        if (m.Id() == id) out.push_back(m);
    return out;
}

int ReceiverReport::CountId(uint8_t id) const {
    int n = 0;
    for (const auto& m : messages) n += m.Id() == id;
    return n;
}

// Searches the stored texts only. Once kMaxViolations are held, further ones raise violationCount
// but cannot be found here.
bool ReceiverReport::HasViolation(const std::string& piece) const {
    for (const auto& v : violations)
        if (v.find(piece) != std::string::npos) return true;
    return false;
}

StandInReceiver::StandInReceiver(ReceiverOptions options) : opt_(std::move(options)) {
    report_.fec = opt_.fec;
}

StandInReceiver::~StandInReceiver() { Stop(); }

std::vector<uint8_t> StandInReceiver::EncoderReset(const EncoderResetFields& f) {
    std::vector<uint8_t> out(ENCODER_RESET_MSG_LEN);
    BuildEncoderResetMsg(out.data(), &f);
    return out;
}

namespace {

// One frame of the control channel at the end of `out`.
void AppendFrame(std::vector<uint8_t>& out, const uint8_t* payload, size_t len) {
    const uint32_t n = static_cast<uint32_t>(len);
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), payload, payload + len);
}

}  // namespace

std::vector<uint8_t> StandInReceiver::Framed(const std::vector<std::vector<uint8_t>>& payloads) {
    std::vector<uint8_t> out;
    for (const auto& p : payloads) AppendFrame(out, p.data(), p.size());
    return out;
}

// Successive messages always differ, since the third field is 30 + i, and the rate control mode
// alternates. For i = 0 the fields are 4, 10, 30, ABR, 4000; for i = 5 they are 5, 15, 35, CRF,
// 25.
std::vector<std::vector<uint8_t>> StandInReceiver::ChangingEncoderResets(int count) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(EncoderReset({4 + i % 4, 10 + i % 8, 30 + i, i % 2 ? EN_RC_CRF : EN_RC_ABR,
                                    i % 2 ? 20 + i : 4000 + i}));
    }
    return out;
}

// Seconds since Start(), which sets start_ before it creates the threads that read it.
double StandInReceiver::Now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

bool StandInReceiver::Start() {
    if (running_) return true;
    start_ = std::chrono::steady_clock::now();
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    videoFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    audioFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ctrlWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    videoWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    audioWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = listenFd_ >= 0 && videoFd_ >= 0 && audioFd_ >= 0 && ctrlWake_ >= 0 &&
              videoWake_ >= 0 && audioWake_ >= 0;
    const char* what = "sockets";
    // The listener is bound first and its actual port kept in controlPort_, which the announcement
    // needs when the requested port was 0.
    if (ok && !(BindSocket(listenFd_, opt_.bindAddress, opt_.controlPort, &controlPort_, true) &&
                listen(listenFd_, 8) == 0)) {
        ok = false;
        what = "control port";
    }
    // The audio port is fixed: bind it before the video port, which may be ephemeral.
    if (ok && !BindSocket(audioFd_, opt_.bindAddress, opt_.audioPort, &audioPort_, false)) {
        ok = false;
        what = "audio port";
    }
    if (ok && !BindSocket(videoFd_, opt_.bindAddress, opt_.videoPort, &videoPort_, false)) {
        ok = false;
        what = "video port";
    }
    if (!ok) {
        fprintf(stderr, "stand-in receiver: cannot bind the %s on %s: %s\n", what,
                opt_.bindAddress.c_str(), strerror(errno));
        // Setting each descriptor to -1 marks it as closed, so a later Start() or Wake() does not
        // meet a stale number.
        for (int* fd : {&listenFd_, &videoFd_, &audioFd_, &ctrlWake_, &videoWake_, &audioWake_})
            if (*fd >= 0) close(*fd), *fd = -1;
        return false;
    }
    // Pictures arrive in bursts of packets: room for a few of them while a picture decodes.
    int rcv = 8 << 20;
    // SO_RCVBUFFORCE may go beyond the system's limit but needs the privilege for it; without
    // that, the plain option gets as much as the limit allows.
    if (setsockopt(videoFd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0)
        setsockopt(videoFd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before the threads exist, or after an earlier Stop() they would leave their
        // loops at once.
        stop_ = false;
    }
    running_ = true;
    controlThread_ = std::thread(&StandInReceiver::ControlLoop, this);
    videoThread_ = std::thread(&StandInReceiver::VideoLoop, this);
    audioThread_ = std::thread(&StandInReceiver::AudioLoop, this);
    // Announced last, when the port is known and the threads are ready to serve a sender that
    // connects immediately.
    if (!opt_.announceName.empty()) {
        announcer_.reset(new MdnsAnnouncer({{opt_.announceName, opt_.bindAddress, controlPort_}}));
        if (!announcer_->Start()) {
            // running_ is already true, so Stop() does the whole shutdown: joins the threads and
            // closes the sockets.
            Stop();
            return false;
        }
    }
    return true;
}

void StandInReceiver::Stop() {
    if (!running_) return;
    // The announcement is withdrawn first, while the receiver still answers.
    announcer_.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Each loop sleeps in poll for up to about 200 ms; the wake-ups make them see stop_ at once.
    Wake(ctrlWake_);
    Wake(videoWake_);
    Wake(audioWake_);
    controlThread_.join();
    videoThread_.join();
    audioThread_.join();
    running_ = false;
    // Closed only after the joins, because the threads use these descriptors until they end.
    for (int* fd : {&listenFd_, &videoFd_, &audioFd_, &ctrlWake_, &videoWake_, &audioWake_})
        if (*fd >= 0) close(*fd), *fd = -1;
    cond_.notify_all();
}

void StandInReceiver::Wake(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}

// The caller must hold mutex_. The count goes on past the limit while the list stops growing,
// which bounds the memory a broken stream can use.
void StandInReceiver::AddViolation(const std::string& text) {
    report_.violationCount++;
    if (report_.violations.size() < kMaxViolations) report_.violations.push_back(text);
}

// ---- control -------------------------------------------------------------------------------

void StandInReceiver::SendMessage(const std::vector<uint8_t>& payload, int delayMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        actions_.push_back({Action::kSend, std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), payload});
    }
    Wake(ctrlWake_);
}

// Like SendMessage(), but the bytes go out as they are, without a length in front, so a test can
// send broken or partial frames.
void StandInReceiver::SendRaw(const std::vector<uint8_t>& bytes, int delayMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        actions_.push_back({Action::kRaw, std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), bytes});
    }
    Wake(ctrlWake_);
}

void StandInReceiver::CloseConnection(int delayMs) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        actions_.push_back({Action::kClose, std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), {}});
    }
    Wake(ctrlWake_);
}

// Replaces a running flood; an empty list ends it. The duration counts from this call, even if no
// sender has been greeted yet. A burst below 1 becomes 1 and a negative interval becomes 0.
void StandInReceiver::Flood(const std::vector<std::vector<uint8_t>>& payloads, int durationMs,
                            int burst, int intervalMs) {
    auto plan = std::make_shared<FloodPlan>();
    plan->payloads = payloads;
    plan->until = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
    plan->burst = std::max(1, burst);
    plan->intervalMs = std::max(0, intervalMs);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty list never becomes a plan, which FloodStep() relies on when it takes an index
        // modulo the list's size. The plan is shared and not changed afterwards, so the control
        // thread can go on using its copy of the pointer after a replacement.
        flood_ = payloads.empty() ? nullptr : std::move(plan);
        report_.flooding = flood_ != nullptr;
    }
    Wake(ctrlWake_);
}

// Writes as much as the socket takes without waiting. The unsent rest stays at the front of
// floodOut_, possibly starting in the middle of a frame.
void StandInReceiver::SendFloodBytes() {
    size_t sent = 0;
    while (sent < floodOut_.size()) {
        ssize_t n = send(connFd_, floodOut_.data() + sent, floodOut_.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    floodOut_.erase(floodOut_.begin(), floodOut_.begin() + static_cast<std::ptrdiff_t>(sent));
}

// Pushes out the bytes the flood still holds, so that the next write starts on a frame boundary.
// The deadline is fixed once at the start, so a sender that reads in small sips cannot stretch the
// wait. True means nothing is left.
bool StandInReceiver::FinishFlood() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRoomWaitMs);
    while (connFd_ >= 0 && !floodOut_.empty()) {
        SendFloodBytes();
        if (floodOut_.empty()) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()).count();
        pollfd p{connFd_, POLLOUT, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        if (p.revents & (POLLERR | POLLHUP)) return false;  // gone: no room will come
    }
    return floodOut_.empty();
}

void StandInReceiver::FloodStep(const FloodPlan& plan) {
    auto now = std::chrono::steady_clock::now();
    // A new burst is built only when the last one is completely out, so a sender that does not
    // read cannot make the buffer grow burst by burst.
    if (floodOut_.empty() && now >= floodNext_) {
        for (int i = 0; i < plan.burst; ++i) {
            // The index runs on across bursts. From index 0, three payloads with bursts of two go
            // out as 0 1, then 2 0, then 1 2.
            const std::vector<uint8_t>& p = plan.payloads[floodIndex_++ % plan.payloads.size()];
            AppendFrame(floodOut_, p.data(), p.size());
        }
        // Counted from now, not from the planned time, so bursts missed while the socket was full
        // are not made up for.
        floodNext_ = now + std::chrono::milliseconds(plan.intervalMs);
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts messages when they are framed, which can be before the socket has taken them.
        report_.floodMessages += static_cast<uint64_t>(plan.burst);
    }
    SendFloodBytes();
}

void StandInReceiver::SetTicking(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ticking_ = on;
    }
    Wake(ctrlWake_);
}

// Returns true once the socket has taken the whole frame. `tail` follows it without a length of
// its own and is sent from the same buffer, so it can reach the sender together with the frame.
bool StandInReceiver::SendFramed(int fd, const uint8_t* payload, size_t len,
                                 const std::vector<uint8_t>& tail) {
    if (len > (1u << 20)) return false;
    // a message never lands inside a partly sent flood message
    if (fd == connFd_ && !FinishFlood()) return false;
    std::vector<uint8_t> frame;
    AppendFrame(frame, payload, len);
    frame.insert(frame.end(), tail.begin(), tail.end());
    size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            // This limit applies to each wait for room, so a long message may take longer in total
            // as long as the sender keeps reading.
            if (poll(&p, 1, kRoomWaitMs) == 1) continue;
        } else if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
    return true;
}

// Must be called without mutex_, which it locks itself. It clears what belongs to this connection,
// so a new one starts with no half message, no flood bytes and an unanswered greeting.
void StandInReceiver::CloseControl(bool byPeer) {
    if (connFd_ < 0) return;
    close(connFd_);
    connFd_ = -1;
    connBuf_.clear();
    floodOut_.clear();
    replied_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted only when the sender's side ended the connection, not when it is replaced, closed on
    // request or dropped for a bad length.
    if (byPeer) report_.peerCloses++;
    report_.connected = false;
    cond_.notify_all();
}

// Reads until the socket is empty, then handles every complete message held. The rest stays in
// connBuf_ for the next call, since TCP may split or join messages anywhere.
void StandInReceiver::HandleControlBytes(int fd) {
    uint8_t buf[8192];
    bool closed = false;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            connBuf_.insert(connBuf_.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // 0: the sender closed; an error (reset) ends the connection as well. What arrived
        // with the close is still handled first: a late wake-up must not lose the last message.
        closed = true;
        break;
    }
    size_t pos = 0;
    while (connFd_ == fd && connBuf_.size() - pos >= 4) {
        const uint8_t* p = connBuf_.data() + pos;
        uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        // Checked before waiting for the body; otherwise a bad length would keep the buffer
        // growing while the loop waited for bytes that may never come.
        if (len > CTRL_MSG_MAX_LEN) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                AddViolation(ViolationText("control: message length %u over %d", len, CTRL_MSG_MAX_LEN));
            }
            CloseControl(false);
            return;
        }
        // The body is not all here yet. With a length of 5, nine bytes are needed; if seven are
        // held, they wait for the next read.
        if (connBuf_.size() - pos < 4 + size_t(len)) break;
        HandleControlMessage(fd, p + 4, len);
        pos += 4 + size_t(len);
    }
    if (connFd_ != fd) return;
    // Handled messages are removed in one go after the loop, so `p` stays valid inside it and the
    // bytes are not moved for each message.
    connBuf_.erase(connBuf_.begin(), connBuf_.begin() + pos);
    if (!closed) return;
    // Taken before CloseControl() empties the buffer. Anything left here is the beginning of a
    // message whose end never came.
    size_t pending = connBuf_.size();
    CloseControl(true);
    if (pending) {
        std::lock_guard<std::mutex> lock(mutex_);
        AddViolation(ViolationText("control: connection closed inside a message (%zu bytes held)", pending));
    }
}

void StandInReceiver::HandleControlMessage(int fd, const uint8_t* msg, uint32_t len) {
    ControlRecord rec;
    rec.at = Now();
    rec.payload.assign(msg, msg + len);
    // Held through the checks, but released before each reply: SendFramed() may wait for room, and
    // the tests and the media threads need the mutex meanwhile.
    std::unique_lock<std::mutex> lock(mutex_);
    rec.connection = report_.connections;
    if (len == 0) {
        AddViolation("control: empty message from the sender");
        report_.messages.push_back(rec);
        cond_.notify_all();
        return;
    }
    uint8_t id = msg[0];
    if (id == EN_MSG_GREETING) {
        report_.greetings++;
        report_.greetingRecords.push_back(rec);
        // The length is compared first, so the bytes behind it are read only when they exist. From
        // byte 18 on, everything but the flag in byte 24 must be zero.
        bool layoutOk = len == GREETING_MSG_LEN && msg[1] == 0 && msg[24] == GREETING_FEC_FLAG;
        for (uint32_t i = 18; layoutOk && i < GREETING_MSG_LEN; ++i)
            if (i != 24 && msg[i] != 0) layoutOk = false;
        if (!layoutOk) AddViolation(ViolationText("control: greeting request of %u bytes breaks its layout", len));
        if (replied_) AddViolation("control: greeting again after the reply");
        cond_.notify_all();
        if (!opt_.answerGreeting) return;
        // Each greeting uses up one prepared answer before the real reply is given. With two of
        // them, the third greeting on a connection gets the reply; a new connection starts again
        // from the first.
        if (preReplyIndex_ < opt_.preReplies.size()) {
            std::vector<uint8_t> pre = opt_.preReplies[preReplyIndex_++];
            report_.preRepliesSent++;
            lock.unlock();
            SendFramed(fd, pre.data(), pre.size());
            return;
        }
        uint8_t reply[GREETING_REPLY_LEN];
        // A negative option means the real value, here the port actually bound; zero or more
        // replaces it, so a test can announce something else.
        uint32_t port = opt_.announcedVideoPort >= 0 ? static_cast<uint32_t>(opt_.announcedVideoPort) : videoPort_;
        uint8_t fecByte = opt_.fecByte >= 0 ? static_cast<uint8_t>(opt_.fecByte)
                                            : (opt_.fec ? GREETING_FEC_FLAG : 0);
        BuildGreetingReply(reply, port, opt_.serverType, fecByte);
        report_.replies++;
        replied_ = true;
        // The first tick comes a full interval after the reply, not together with it.
        nextTick_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt_.tickIntervalMs);
        lock.unlock();
        SendFramed(fd, reply, sizeof reply, opt_.withReply);
        return;
    }
    if (!replied_) AddViolation(ViolationText("control: message 0x%02x before the greeting reply", id));
    // Recorded before its content is checked, so malformed and unknown messages appear in the
    // report too. Greetings are kept apart in greetingRecords.
    report_.messages.push_back(rec);
    if (id == EN_MSG_HOSTINFO) {
        HostInfoRecord hi;
        hi.connection = rec.connection;
        hi.at = rec.at;
        if (ParseHostInfoMsg(msg, len, &hi.fields) != 0) {
            AddViolation(ViolationText("control: host information of %u bytes, expected %d", len, HOSTINFO_MSG_LEN));
        } else {
            if (hi.fields.iReserved != 0) AddViolation("control: host information bytes 9..12 not zero");
            for (uint32_t i = 47; i < HOSTINFO_MSG_LEN; ++i)
                if (msg[i] != 0) {
                    AddViolation("control: host information tail not zero");
                    break;
                }
            // Only a changed size reopens the period in which OnPicture() accepts the previous
            // one; repeating the same size does not.
            if (report_.hostInfos.empty() ||
                report_.hostInfos.back().fields.iWidth != hi.fields.iWidth ||
                report_.hostInfos.back().fields.iHeight != hi.fields.iHeight)
                sawLatestSize_ = false;
            report_.hostInfos.push_back(hi);
        }
    } else if (OneByteSenderMessage(id)) {
        if (len != 1) AddViolation(ViolationText("control: message 0x%02x of %u bytes, expected 1", id, len));
    } else {
        AddViolation(ViolationText("control: unexpected message id 0x%02x from the sender", id));
    }
    cond_.notify_all();
}

// One pass works out the next deadline, sleeps in poll until then, serves the sockets, and then
// runs due actions, the flood and the tick. The shared state is copied under the mutex at the
// start, and nothing is sent while it is held.
void StandInReceiver::ControlLoop() {
    using clock = std::chrono::steady_clock;
    for (;;) {
        bool ticking;
        clock::time_point nextDue = clock::now() + std::chrono::milliseconds(200);
        std::shared_ptr<const FloodPlan> flood;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
            ticking = ticking_;
            for (const auto& a : actions_) nextDue = std::min(nextDue, a.due);
            flood = flood_;
        }
        if (flood && clock::now() >= flood->until) {
            // over: no pass after this one adds to it (a newer plan may have replaced it)
            std::lock_guard<std::mutex> lock(mutex_);
            // Compared under the lock: Flood() may have put in a new plan since the copy was
            // taken, and that one must stay.
            if (flood_ == flood) {
                flood_.reset();
                report_.flooding = false;
                cond_.notify_all();
            }
            flood.reset();
        }
        bool tickDue = connFd_ >= 0 && replied_ && ticking && opt_.tickIntervalMs > 0;
        if (tickDue) nextDue = std::min(nextDue, nextTick_);
        // The flood starts only after the greeting reply and pauses while no sender is connected.
        bool flooding = flood && connFd_ >= 0 && replied_;
        if (flooding && floodOut_.empty()) nextDue = std::min(nextDue, floodNext_);
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(nextDue - clock::now()).count();
        if (waitMs < 0) waitMs = 0;
        // Room to write is asked for only while flood bytes are waiting. An idle socket is nearly
        // always writable, so asking without need would turn this loop into a busy one.
        short connEvents = static_cast<short>(POLLIN | (flooding && !floodOut_.empty() ? POLLOUT : 0));
        pollfd fds[3] = {{ctrlWake_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {connFd_, connEvents, 0}};
        // The wait was cut down to whole milliseconds, so one is added: with 3.7 ms left it waits
        // 4, not 3, and does not wake just before the deadline and spin.
        int n = poll(fds, connFd_ >= 0 ? 3 : 2, static_cast<int>(waitMs) + 1);
        if (n > 0) {
            if (fds[0].revents) DrainEventFd(ctrlWake_);
            if (fds[1].revents & POLLIN) {
                // Accepted before the old connection is closed, so the two descriptors always have
                // different numbers; the check of fds[2].fd below depends on that.
                int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    // one cast at a time: a new connection replaces the old one
                    CloseControl(false);
                    connFd_ = fd;
                    floodOut_.clear();
                    preReplyIndex_ = 0;
                    replied_ = false;
                    std::lock_guard<std::mutex> lock(mutex_);
                    report_.connections++;
                    report_.connected = true;
                    cond_.notify_all();
                }
            }
            // If a new connection was just accepted, the events in fds[2] belong to the old one
            // and are ignored.
            if (connFd_ >= 0 && n > 0 && fds[2].fd == connFd_ && fds[2].revents) HandleControlBytes(connFd_);
        }
        // due actions by their due time, those due together in the order they were asked for:
        // a pass that comes late must not send a delayed one before one asked for later
        std::vector<Action> due;
        {
            // Due actions are moved to a local list and run without the lock: sending can wait,
            // and CloseControl() takes the same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            auto now = clock::now();
            for (auto it = actions_.begin(); it != actions_.end();) {
                if (it->due <= now) {
                    due.push_back(std::move(*it));
                    it = actions_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        std::stable_sort(due.begin(), due.end(),
                         [](const Action& a, const Action& b) { return a.due < b.due; });
        for (const Action& a : due) {
            if (a.kind == Action::kClose) {
                CloseControl(false);
                continue;
            }
            // Without a connection the action is lost; it is not kept for the next sender.
            if (connFd_ < 0) continue;
            bool ok;
            if (a.kind == Action::kSend) {
                ok = SendFramed(connFd_, a.bytes.data(), a.bytes.size());
            } else {
                // The raw bytes must not land inside a partly sent flood frame either. They get a
                // single send, and only a complete one counts in messagesSent.
                ok = FinishFlood();
                ssize_t w = ok ? send(connFd_, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL) : -1;
                ok = w == static_cast<ssize_t>(a.bytes.size());
            }
            if (ok) {
                std::lock_guard<std::mutex> lock(mutex_);
                report_.messagesSent++;
                cond_.notify_all();
            }
        }
        if (flood && connFd_ >= 0 && replied_) FloodStep(*flood);
        {
            // Read again, because the sends above can take a while and a test may have switched
            // ticking meanwhile.
            std::lock_guard<std::mutex> lock(mutex_);
            ticking = ticking_;
        }
        if (connFd_ >= 0 && replied_ && ticking && opt_.tickIntervalMs > 0 && clock::now() >= nextTick_) {
            uint8_t tick = EN_MSG_TICK;
            // Set from now, so ticks missed during a long pass are skipped instead of sent in a
            // row.
            nextTick_ = clock::now() + std::chrono::milliseconds(opt_.tickIntervalMs);
            bool sent = true;
            if (!floodOut_.empty()) {
                // behind the flood's whole frames: a keep-alive is never lost to a full socket
                floodOut_.insert(floodOut_.end(), {0, 0, 0, 1, tick});
                SendFloodBytes();
            } else {
                sent = SendFramed(connFd_, &tick, 1);
            }
            if (sent) {
                std::lock_guard<std::mutex> lock(mutex_);
                report_.ticksSent++;
                cond_.notify_all();
            }
        }
    }
    if (connFd_ >= 0) {
        close(connFd_);
        connFd_ = -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    report_.connected = false;
}

// ---- video ---------------------------------------------------------------------------------

void StandInReceiver::OnPicture(const I420Picture& pic) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.picturesDecoded++;
    report_.width = pic.width;
    report_.height = pic.height;
    const auto& infos = report_.hostInfos;
    if (infos.empty()) {
        AddViolation(ViolationText("video: picture %dx%d decoded before any host information", pic.width, pic.height));
    } else {
        const HostInfoFields& latest = infos.back().fields;
        // Compared with the newest announcement. After 1280x720 and then 1920x1080, pictures of
        // 1280x720 pass until the first one of 1920x1080 is seen; from then on they are
        // violations.
        if (pic.width == latest.iWidth && pic.height == latest.iHeight) {
            sawLatestSize_ = true;
        } else {
            // pictures of the previous size may still be on their way after a new announcement
            bool previous = !sawLatestSize_ && infos.size() >= 2 &&
                            pic.width == infos[infos.size() - 2].fields.iWidth &&
                            pic.height == infos[infos.size() - 2].fields.iHeight;
            if (!previous)
                AddViolation(ViolationText("video: size mismatch, picture %dx%d, host information %dx%d",
                                 pic.width, pic.height, latest.iWidth, latest.iHeight));
        }
    }
    if (opt_.keepPictures > 0) {
        // Keeps the latest pictures by dropping the oldest one.
        if (pictures_.size() >= opt_.keepPictures) pictures_.erase(pictures_.begin());
        pictures_.push_back(pic);
    }
    cond_.notify_all();
}

void StandInReceiver::OnAccessUnit(std::vector<uint8_t>&& au, H264Decoder& decoder) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A unit is kept whole or not at all, so the stored stream never ends in a cut unit.
        if (stream_.size() + au.size() <= opt_.keepStreamBytes) stream_.insert(stream_.end(), au.begin(), au.end());
    }
    int64_t errorsBefore = decoder.Errors();
    // Called without the mutex, because the picture callback, OnPicture(), locks it.
    decoder.FeedAccessUnit(au.data(), au.size());
    int64_t errors = decoder.Errors();
    std::lock_guard<std::mutex> lock(mutex_);
    report_.decodeErrors = errors;
    // The decoder's count is cumulative, so only a rise during this unit is charged to it. However
    // many errors the unit adds, it gives one violation.
    if (errors > errorsBefore) AddViolation(ViolationText("video: decode error in access unit %llu",
                                                static_cast<unsigned long long>(report_.accessUnits)));
    cond_.notify_all();
}

void StandInReceiver::VideoLoop() {
    H264Decoder decoder;
    decoder.SetPictureCallback([this](const I420Picture& pic) { OnPicture(pic); });
    if (!decoder.Ok()) {
        std::lock_guard<std::mutex> lock(mutex_);
        AddViolation("video: no H.264 decoder available");
    }
    // The depacketizer's callback needs `publish`, and `publish` needs the depacketizer. The
    // pointer breaks that circle and is set before the first datagram is pushed.
    VideoDepacketizer* depPtr = nullptr;
    auto publish = [&]() {
        const VideoDepackStats& s = depPtr->Stats();
        std::lock_guard<std::mutex> lock(mutex_);
        report_.rtpPackets = s.packets;
        report_.fragments = s.fragments;
        report_.fecDatagrams = s.fecDatagrams;
        report_.fecDropped = s.fecDropped;
        report_.nalUnits = s.nalUnits;
        report_.keyUnits = s.keyUnits;
        report_.accessUnits = s.accessUnits;
        report_.videoSequenceGaps = s.sequenceGaps;
        report_.ssrcChanges = s.ssrcChanges;
        cond_.notify_all();
    };
    VideoDepacketizer dep(
        opt_.fec, opt_.fecLossPerGroup,
        [&](std::vector<uint8_t>&& au) {
            publish();  // the counters never lag behind the pictures a test waits for
            OnAccessUnit(std::move(au), decoder);
        },
        [&](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            AddViolation(text);
        });
    depPtr = &dep;
    std::vector<uint8_t> buf(65536);
    // Takes every datagram already waiting; false when there was none.
    auto readPending = [&]() {
        bool any = false;
        // Bounded, so a steady stream cannot keep the loop from looking at stop_ and at flush
        // requests.
        for (int i = 0; i < 256; ++i) {
            ssize_t n = recv(videoFd_, buf.data(), buf.size(), MSG_DONTWAIT);
            // Only a negative result means that nothing is waiting; an empty datagram returns 0
            // and is counted and passed on like others.
            if (n < 0) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                report_.videoDatagrams++;
                report_.videoBytes += static_cast<uint64_t>(n);
            }
            // Pushed without the mutex, since the depacketizer's callbacks lock it themselves.
            dep.Push(buf.data(), static_cast<size_t>(n));
            publish();
            any = true;
        }
        return any;
    };
    for (;;) {
        int flushTo = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
            // Takes the newest request number, so one flush answers all callers up to it. A
            // request made during the flush gets a higher number and is served on the next pass.
            if (flushRequests_ > flushesDone_) flushTo = flushRequests_;
        }
        if (flushTo >= 0) {
            // what was sent before the request belongs to the stream being ended
            while (readPending()) {
            }
            dep.Flush();
            publish();
            std::lock_guard<std::mutex> lock(mutex_);
            flushesDone_ = flushTo;
            cond_.notify_all();
            continue;
        }
        pollfd fds[2] = {{videoWake_, POLLIN, 0}, {videoFd_, POLLIN, 0}};
        if (poll(fds, 2, 200) <= 0) continue;
        if (fds[0].revents) DrainEventFd(videoWake_);
        readPending();
    }
    // The last access unit may still be held in the depacketizer; this brings it out before the
    // thread ends.
    dep.Flush();
    publish();
    std::lock_guard<std::mutex> lock(mutex_);
    // Releases callers of FlushVideo() whose request came too late for another pass.
    flushesDone_ = flushRequests_;
    cond_.notify_all();
}

// Hands in all video received so far and waits until the video thread has processed it. Numbered
// requests let several threads wait at once, each for its own or a later flush. False means not
// running or out of time.
bool StandInReceiver::FlushVideo(int timeoutMs) {
    if (!running_) return false;
    int target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target = ++flushRequests_;
    }
    Wake(videoWake_);
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return flushesDone_ >= target; });
}

// ---- audio ---------------------------------------------------------------------------------

void StandInReceiver::OnAudio(const uint8_t* p, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.audioPackets++;
    if (len != kAudioPacket) AddViolation(ViolationText("audio: packet of %zu bytes, expected 1932", len));
    if (len < kRtpHeader) {
        cond_.notify_all();
        return;
    }
    // RTP version 2 with no padding, extension or contributing sources.
    if (p[0] != 0x80) AddViolation(ViolationText("audio: wrong header byte 0x%02x", p[0]));
    // The marker bit, 0x80, together with payload type 97, 0x61.
    if (p[1] != 0xE1) AddViolation(ViolationText("audio: wrong marker and payload type byte 0x%02x", p[1]));
    uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    uint32_t ts = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    uint32_t ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
    if (ts != 0) AddViolation(ViolationText("audio: nonzero timestamp %u", ts));
    if (haveAudioSsrc_ && ssrc == audioSsrc_ && seq != nextAudioSeq_) {
        // The 16-bit subtraction counts correctly across the wrap: expecting 65535 and getting 1
        // gives 2 missing packets.
        report_.audioSequenceGaps += static_cast<uint16_t>(seq - nextAudioSeq_);
        AddViolation(ViolationText("audio: sequence gap, expected %u got %u", nextAudioSeq_, seq));
    }
    haveAudioSsrc_ = true;  // a new SSRC starts a new stream (audio restarted)
    audioSsrc_ = ssrc;
    // The cast brings 65535 back round to 0.
    nextAudioSeq_ = static_cast<uint16_t>(seq + 1);
    size_t pcm = len - kRtpHeader;
    report_.pcmBytes += pcm;
    // Samples beyond the limit are not kept, but pcmBytes above has already counted them.
    if (pcm_.size() + pcm <= opt_.keepPcmBytes) pcm_.insert(pcm_.end(), p + kRtpHeader, p + len);
    cond_.notify_all();
}

void StandInReceiver::AudioLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) break;
        }
        pollfd fds[2] = {{audioWake_, POLLIN, 0}, {audioFd_, POLLIN, 0}};
        if (poll(fds, 2, 200) <= 0) continue;
        if (fds[0].revents) DrainEventFd(audioWake_);
        // Like the video loop, takes a limited number of packets before it checks stop_ again.
        for (int i = 0; i < 256; ++i) {
            ssize_t n = recv(audioFd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) break;
            OnAudio(buf.data(), static_cast<size_t>(n));
        }
    }
}

// ---- accessors -----------------------------------------------------------------------------

ReceiverReport StandInReceiver::Report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return report_;
}

std::vector<I420Picture> StandInReceiver::Pictures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_;
}

std::vector<uint8_t> StandInReceiver::VideoStream() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_;
}

std::vector<uint8_t> StandInReceiver::Pcm() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pcm_;
}

// `cond` runs with mutex_ held, so it must work only on the report it is given; calling Report()
// or SendMessage() from it would lock the same mutex again. It is checked once before sleeping and
// after each notification, so code that changes the report has to notify cond_. False means the
// time ran out.
bool StandInReceiver::WaitUntil(const std::function<bool(const ReceiverReport&)>& cond,
                                int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return cond(report_); });
}

bool StandInReceiver::WaitForPictures(int64_t n, int timeoutMs) const {
    return WaitUntil([n](const ReceiverReport& r) { return r.picturesDecoded >= n; }, timeoutMs);
}

// Looks only at recorded control messages, which do not include greetings.
bool StandInReceiver::WaitForMessages(uint8_t id, int count, int timeoutMs) const {
    return WaitUntil([=](const ReceiverReport& r) { return r.CountId(id) >= count; }, timeoutMs);
}

bool StandInReceiver::WaitForHostInfos(size_t n, int timeoutMs) const {
    return WaitUntil([n](const ReceiverReport& r) { return r.hostInfos.size() >= n; }, timeoutMs);
}

bool StandInReceiver::WaitForAudioPackets(uint64_t n, int timeoutMs) const {
    return WaitUntil([n](const ReceiverReport& r) { return r.audioPackets >= n; }, timeoutMs);
}

// Counts connections since the receiver was created, not those open now, so waiting for a
// reconnect needs the earlier count plus one.
bool StandInReceiver::WaitForConnections(int n, int timeoutMs) const {
    return WaitUntil([n](const ReceiverReport& r) { return r.connections >= n; }, timeoutMs);
}

bool StandInReceiver::WaitForPeerCloses(int n, int timeoutMs) const {
    return WaitUntil([n](const ReceiverReport& r) { return r.peerCloses >= n; }, timeoutMs);
}
