// The control-channel socket layer against real peers on loopback (the binary runs in a
// network namespace of its own, so the silent peer's address exists only there).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tcpsocket.h"
#include "timing.h"
#include "trace_capture.h"
#include "wait_until.h"

namespace {

struct Events {
    std::vector<std::string> order;  // "connected", "message", "error"
    std::vector<std::vector<uint8_t>> messages;
    int connected = 0;
    int errors = 0;
};
Events* g_events = nullptr;

void OnConnected(TcpSocket*) {
    g_events->connected++;
    g_events->order.push_back("connected");
}
void OnMessage(TcpSocket* sock, const uint8_t* payload, uint32_t len) {
    EXPECT_GE(payload, sock->szRecvBuf_ + 4);
    EXPECT_LE(payload + len, sock->szRecvBuf_ + sizeof sock->szRecvBuf_);
    g_events->messages.emplace_back(payload, payload + len);
    g_events->order.push_back("message");
}
void OnError(TcpSocket*) {
    g_events->errors++;
    g_events->order.push_back("error");
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> out(payload.size() + 4);
    out[0] = uint8_t(n >> 24);
    out[1] = uint8_t(n >> 16);
    out[2] = uint8_t(n >> 8);
    out[3] = uint8_t(n);
    if (n) memcpy(out.data() + 4, payload.data(), n);
    return out;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

class TcpSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events = &events_;
        TcpSocketCallbacks cb{OnConnected, OnMessage, OnError};
        SetTcpSocketCallbacks(&cb);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener_, 8), 0);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    void TearDown() override {
        CloseTcpSocket(&sock_);
        if (peer_ >= 0) close(peer_);
        if (listener_ >= 0) close(listener_);
        SetTcpSocketCallbacks(nullptr);
        g_events = nullptr;
    }

    // Connects the record and accepts the peer; the record is still connecting.
    void Connect() {
        ASSERT_EQ(CreateTcpClient("127.0.0.1", port_, &sock_), 0);
        peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer_, 0);
    }
    void ConnectAndComplete() {
        Connect();
        PumpOnce(1000);
        ASSERT_EQ(sock_.enStatus_, EN_SS_CONNECTED);
    }

    // One select() round over the layer's interest sets, as the connection thread runs it.
    int PumpOnce(int timeoutMs) {
        fd_set r, w, e;
        GetTcpSocketFdSets(&r, &w, &e);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        int fd = sock_.iSocket_;
        int n = select(fd + 1, &r, &w, &e, &tv);
        if (n > 0) DispatchTcpSocketEvents(&sock_, &r, &w, &e);
        return n;
    }
    // Rounds until `done` holds; false when it still does not after a generous bound. A quiet
    // round is no sign that nothing more comes: the peer's bytes may still be on their way.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(TimeBoundMs(2.0));
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            PumpOnce(50);
        }
        return true;
    }
    // Rounds until the record holds `count` messages.
    void PumpUntilMessages(size_t count) {
        PumpUntil([&] { return events_.messages.size() >= count; });
    }
    void PeerSend(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Waits until the record's descriptor has bytes to read (the peer's data has arrived).
    void WaitReadable() {
        pollfd p{sock_.iSocket_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, TimeBoundMs(2.0)), 1);
    }
    // Waits until the kernel holds at least `n` unread bytes for the record.
    void WaitQueued(size_t n) {
        ASSERT_TRUE(WaitUntil([&] {
            int queued = 0;
            return ioctl(sock_.iSocket_, FIONREAD, &queued) == 0 &&
                   static_cast<size_t>(queued) >= n;
        }, TimeBound(2.0))) << n;
    }
    // Waits until the peer's end of the stream (or its reset) shows on the record's descriptor.
    void WaitPeerEnd() {
        pollfd p{sock_.iSocket_, POLLRDHUP, 0};
        ASSERT_EQ(poll(&p, 1, TimeBoundMs(2.0)), 1);
    }
    std::vector<uint8_t> PeerRead(size_t n) {
        std::vector<uint8_t> out(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, TimeBoundMs(2.0)) != 1) break;
            ssize_t k = recv(peer_, out.data() + got, n - got, 0);
            if (k <= 0) break;
            got += static_cast<size_t>(k);
        }
        out.resize(got);
        return out;
    }
    // A line of `func` in this layer whose message is exactly `msg` (line break included).
    bool Said(const char* func, const std::string& msg) const {
        return trace_.HasFrom("tcpsocket.cpp", func, msg);
    }
    bool InSet(int which) {
        fd_set r, w, e;
        GetTcpSocketFdSets(&r, &w, &e);
        int fd = sock_.iSocket_;
        fd_set* s = which == TCP_EVENT_READ ? &r : which == TCP_EVENT_WRITE ? &w : &e;
        return FD_ISSET(fd, s);
    }

    Events events_;
    TraceCapture trace_;
    TcpSocket sock_{};
    int listener_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
};

TEST_F(TcpSocketTest, ConnectCompletesOnFirstWriteEvent) {
    Connect();
    EXPECT_EQ(sock_.enStatus_, EN_SS_CONNECTING);
    EXPECT_EQ(sock_.enType_, TCP_SOCKET_TYPE_CLIENT);
    EXPECT_EQ(sock_.uiIp_, 0x7F000001u);
    EXPECT_EQ(sock_.usPort_, port_);
    EXPECT_EQ(sock_.iBufSize_, 4096u);
    EXPECT_EQ(sock_.lastActive, 0);
    EXPECT_GT(sock_.iSocket_, 0);
    EXPECT_TRUE(InSet(TCP_EVENT_READ));
    EXPECT_TRUE(InSet(TCP_EVENT_WRITE));
    EXPECT_TRUE(InSet(TCP_EVENT_EXCEPTION));
    EXPECT_EQ(events_.connected, 0);
    PumpOnce(1000);
    EXPECT_EQ(sock_.enStatus_, EN_SS_CONNECTED);
    EXPECT_EQ(events_.connected, 1);
    // the next write event finds an empty queue and turns write interest off
    PumpOnce(1000);
    EXPECT_FALSE(InSet(TCP_EVENT_WRITE));
    EXPECT_TRUE(InSet(TCP_EVENT_READ));
    EXPECT_EQ(events_.connected, 1);
}

TEST_F(TcpSocketTest, FramingAcrossReads) {
    ConnectAndComplete();
    // several messages in one read, delivered in order within one dispatch
    std::vector<uint8_t> all;
    for (uint8_t id : {0x66, 0x14, 0x55}) {
        auto f = Frame(Pattern(id == 0x55 ? 300 : 1, id));
        all.insert(all.end(), f.begin(), f.end());
    }
    // two whole messages and half of a third in one read
    auto third = Frame(Pattern(40, 0x20));
    std::vector<uint8_t> first(all);
    first.insert(first.end(), third.begin(), third.begin() + 20);
    PeerSend(first);
    WaitReadable();
    PumpOnce(1000);
    ASSERT_EQ(events_.messages.size(), 3u);
    EXPECT_EQ(events_.messages[0], Pattern(1, 0x66));
    EXPECT_EQ(events_.messages[1], Pattern(1, 0x14));
    EXPECT_EQ(events_.messages[2], Pattern(300, 0x55));
    EXPECT_TRUE(Said("ParseMsg", "The length of Msg exceed DataLen!iMsgLen:40, iDataLen:20\n"));
    EXPECT_EQ(sock_.iRecvLen_, 20u);
    PeerSend(std::vector<uint8_t>(third.begin() + 20, third.end()));
    PumpUntilMessages(4);
    ASSERT_EQ(events_.messages.size(), 4u);
    EXPECT_EQ(events_.messages[3], Pattern(40, 0x20));
    EXPECT_EQ(sock_.iRecvLen_, 0u);

    // an empty message is whole at its 4 length bytes: it comes out at once with length 0,
    // also as the last bytes the peer sends
    PeerSend({0, 0, 0, 0});
    WaitReadable();
    PumpOnce(1000);
    ASSERT_EQ(events_.messages.size(), 5u);
    EXPECT_TRUE(events_.messages[4].empty());
    EXPECT_EQ(sock_.iRecvLen_, 0u);
    PeerSend(Frame({0x66}));
    PumpUntilMessages(6);
    ASSERT_EQ(events_.messages.size(), 6u);
    EXPECT_EQ(events_.messages[5], std::vector<uint8_t>{0x66});
}

TEST_F(TcpSocketTest, HandlerThatResetsTheRecordEndsTheRead) {
    ConnectAndComplete();
    TcpSocketCallbacks cb{OnConnected,
                          [](TcpSocket* sock, const uint8_t* p, uint32_t len) {
                              OnMessage(sock, p, len);
                              sock->iRecvLen_ = 0;  // as a new connect on the record does
                          },
                          OnError};
    SetTcpSocketCallbacks(&cb);
    std::vector<uint8_t> two = Frame(Pattern(100, 1));
    auto second = Frame(Pattern(50, 2));
    two.insert(two.end(), second.begin(), second.end());
    PeerSend(two);
    WaitReadable();
    PumpOnce(1000);
    EXPECT_EQ(events_.messages.size(), 1u);
    EXPECT_EQ(sock_.iRecvLen_, 0u);
}

// A handler that pauses the parse leaves the rest in the receive buffer at a message boundary;
// later parses go on in order, and the query tells whether a whole message is held.
TEST_F(TcpSocketTest, PausedParseKeepsTheRestInOrder) {
    ConnectAndComplete();
    TcpSocketCallbacks cb{OnConnected,
                          [](TcpSocket* sock, const uint8_t* p, uint32_t len) {
                              OnMessage(sock, p, len);
                              if (len > 1) TcpSocketPauseParse(sock);  // ticks do not count
                          },
                          OnError};
    SetTcpSocketCallbacks(&cb);
    std::vector<uint8_t> bytes;
    const std::vector<std::vector<uint8_t>> sent = {Pattern(3, 1), Pattern(1, 0x66),
                                                    Pattern(1, 0x66), Pattern(7, 2),
                                                    Pattern(2, 3), Pattern(50, 4)};
    for (const auto& m : sent) {
        auto f = Frame(m);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    auto last = Frame(Pattern(30, 5));
    bytes.insert(bytes.end(), last.begin(), last.begin() + 10);  // and part of one more
    PeerSend(bytes);
    WaitReadable();
    PumpOnce(1000);
    ASSERT_EQ(events_.messages.size(), 1u);
    EXPECT_EQ(TcpSocketHasMessage(&sock_), 1);
    EXPECT_EQ(sock_.szRecvBuf_[3], 1u);  // the tick's length word is at the front
    ParseMsg(&sock_);
    ASSERT_EQ(events_.messages.size(), 4u);  // two ticks and the next one
    ParseMsg(&sock_);
    ParseMsg(&sock_);
    ASSERT_EQ(events_.messages.size(), 6u);
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(events_.messages[i], sent[i]) << i;
    EXPECT_EQ(TcpSocketHasMessage(&sock_), 0);  // only the part is left
    EXPECT_EQ(sock_.iRecvLen_, 10u);
    ParseMsg(&sock_);
    EXPECT_EQ(events_.messages.size(), 6u);
    PeerSend(std::vector<uint8_t>(last.begin() + 10, last.end()));
    PumpUntilMessages(7);
    ASSERT_EQ(events_.messages.size(), 7u);
    EXPECT_EQ(events_.messages[6], Pattern(30, 5));

    // what the query says about the bytes held
    struct Held {
        std::vector<uint8_t> bytes;
        int whole;
    };
    const Held cases[] = {
        {{}, 0},
        {{0, 0, 0}, 0},
        {{0, 0, 0, 0}, 1},           // an empty message is whole at its length bytes
        {{0, 0, 0, 2, 9}, 0},
        {{0, 0, 0, 1, 9}, 1},
        {{0x80, 0, 0, 1, 9}, 1},     // a length that the parse drops
    };
    for (const Held& h : cases) {
        std::copy(h.bytes.begin(), h.bytes.end(), sock_.szRecvBuf_);
        sock_.iRecvLen_ = static_cast<uint32_t>(h.bytes.size());
        EXPECT_EQ(TcpSocketHasMessage(&sock_), h.whole) << h.bytes.size();
    }
    sock_.iRecvLen_ = 0;
    EXPECT_EQ(TcpSocketHasMessage(nullptr), 0);
}

// Frames of the payloads, back to back.
std::vector<uint8_t> Frames(const std::vector<std::vector<uint8_t>>& payloads) {
    std::vector<uint8_t> out;
    for (const auto& p : payloads) {
        auto f = Frame(p);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// The look for a waiting message sees whole messages in the receive buffer, or one that the
// buffer holds a part of and the kernel's queue completes; it stops where the stream can never
// be parsed, and takes nothing: everything still comes out in order afterwards.
TEST_F(TcpSocketTest, LookAheadSeesWaitingMessagesAndTakesNothing) {
    ConnectAndComplete();
    TcpSocketCallbacks cb{OnConnected,
                          [](TcpSocket* sock, const uint8_t* p, uint32_t len) {
                              OnMessage(sock, p, len);
                              TcpSocketPauseParse(sock);
                          },
                          OnError};
    SetTcpSocketCallbacks(&cb);
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 0);
    EXPECT_EQ(TcpSocketHasWaitingMessage(nullptr), 0);

    // 7 + 87 + 800 * 5 bytes: a keep-alive's frame starts 2 bytes before the end of the first
    // read's 4096, then 400 more messages wait in the kernel
    std::vector<std::vector<uint8_t>> sent = {Pattern(3, 0x14), Pattern(83, 0x50)};
    for (int i = 0; i < 800; ++i) sent.push_back({0x32});
    sent.push_back({0x66});
    for (int i = 0; i < 400; ++i) sent.push_back({0x32});
    PeerSend(Frames(sent));
    WaitReadable();
    PumpOnce(1000);
    ASSERT_EQ(events_.messages.size(), 1u);
    ASSERT_EQ(sock_.iRecvLen_, 4096u - 7u);
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 1);
    // handled up to the part of the keep-alive: the kernel's queue completes it
    while (events_.messages.size() < 802) ParseMsg(&sock_);
    ASSERT_EQ(sock_.iRecvLen_, 2u);
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 1);
    // nothing was taken: every message comes out, in order
    while (events_.messages.size() < sent.size()) {
        size_t before = events_.messages.size();
        ParseMsg(&sock_);
        if (events_.messages.size() == before && PumpOnce(1000) <= 0) break;
    }
    ASSERT_EQ(events_.messages.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(events_.messages[i], sent[i]) << i;
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 0);

    // a part whose rest has not arrived waits for nothing yet
    auto half = Frame(Pattern(30, 6));
    PeerSend(std::vector<uint8_t>(half.begin(), half.begin() + 12));
    WaitReadable();
    PumpOnce(1000);
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 0);
    PeerSend(std::vector<uint8_t>(half.begin() + 12, half.end()));
    WaitReadable();
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 1);
    PumpUntilMessages(sent.size() + 1);
    ASSERT_EQ(events_.messages.size(), sent.size() + 1);

    // a length the parse never takes ends the stream: what follows it never counts
    const std::vector<std::vector<uint8_t>> ends = {{0x00, 0x00, 0x13, 0x88},   // 5000 bytes
                                                    {0x80, 0x00, 0x00, 0x01}};  // negative
    for (const auto& head : ends) {
        std::copy(head.begin(), head.end(), sock_.szRecvBuf_);
        auto tick = Frame({0x66});
        std::copy(tick.begin(), tick.end(), sock_.szRecvBuf_ + 4);
        sock_.iRecvLen_ = 4 + static_cast<uint32_t>(tick.size());
        EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 0) << int(head[0]);
    }
    sock_.iRecvLen_ = 0;
}

// The look ahead counts a message exactly when the parse hands it on: lengths 0, 1 and 4092
// whole in the kernel's queue are counted and then delivered; 4093 never fits the buffer, is
// never delivered, and never counts.
TEST_F(TcpSocketTest, LookAheadAndParseAgreeOnEveryLength) {
    struct Case {
        uint32_t len;
        bool taken;
    };
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{4092, true}, Case{4093, false}}) {
        SCOPED_TRACE(c.len);
        CloseTcpSocket(&sock_);
        if (peer_ >= 0) close(peer_);
        events_ = Events();
        ConnectAndComplete();
        std::vector<uint8_t> frame = Frame(Pattern(c.len, 1));
        PeerSend(frame);
        WaitQueued(frame.size());
        EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), c.taken ? 1 : 0);
        // taken: it comes out; not taken: the full buffer ends the reading, and with it any
        // chance of a message
        EXPECT_TRUE(PumpUntil([&] {
            return c.taken ? !events_.messages.empty() : !InSet(TCP_EVENT_READ);
        }));
        PumpOnce(100);
        EXPECT_EQ(events_.messages.size(), c.taken ? 1u : 0u);
        EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 0);
        EXPECT_EQ(TcpSocketHasMessage(&sock_), 0);
    }
}

// Once the peer has closed its end, or the connection broke, nothing counts as waiting:
// whatever it sent before, in the buffer or in the kernel's queue, is no sign of life. The
// messages are still handed on.
TEST_F(TcpSocketTest, NothingWaitsAfterTheEndOfTheStream) {
    ConnectAndComplete();
    TcpSocketCallbacks cb{OnConnected,
                          [](TcpSocket* sock, const uint8_t* p, uint32_t len) {
                              OnMessage(sock, p, len);
                              TcpSocketPauseParse(sock);
                          },
                          OnError};
    SetTcpSocketCallbacks(&cb);
    PeerSend(Frames({{0x32}, {0x66}, {0x32}}));
    WaitReadable();
    PumpOnce(1000);
    ASSERT_EQ(events_.messages.size(), 1u);
    PeerSend(Frames({{0x66}, {0x66}}));
    WaitQueued(10);
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 1);  // in the buffer and in the kernel
    shutdown(peer_, SHUT_WR);
    WaitPeerEnd();
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 0);
    // all of it still comes out, then the end of the stream
    for (int i = 0; i < 20 && (sock_.enStatus_ == EN_SS_CONNECTED || TcpSocketHasMessage(&sock_));
         ++i) {
        ParseMsg(&sock_);
        PumpOnce(200);
    }
    EXPECT_EQ(events_.messages.size(), 5u);
    EXPECT_EQ(sock_.enStatus_, EN_SS_DISCONNECTED);
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 0);

    // a connection reset with messages in the kernel's queue
    TcpSocketCallbacks plain{OnConnected, OnMessage, OnError};
    SetTcpSocketCallbacks(&plain);
    CloseTcpSocket(&sock_);
    close(peer_);
    ConnectAndComplete();
    PeerSend(Frames({{0x32}, {0x66}}));
    WaitReadable();
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 1);
    linger lg{1, 0};
    setsockopt(peer_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer_);  // RST
    peer_ = -1;
    WaitPeerEnd();
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 0);
}

TEST_F(TcpSocketTest, LongestMessageBothWays) {
    ConnectAndComplete();
    // 4092 bytes: received whole, and queued whole on an empty queue
    auto big = Pattern(4092, 3);
    PeerSend(Frame(big));
    PumpUntilMessages(1);
    ASSERT_EQ(events_.messages.size(), 1u);
    EXPECT_EQ(events_.messages[0], big);
    EXPECT_EQ(TcpSocketSendData(&sock_, big.data(), 4092), 0);
    EXPECT_EQ(PeerRead(4096), Frame(big));
    // 4093 bytes cannot be queued
    auto over = Pattern(4093, 5);
    trace_.Clear();
    EXPECT_EQ(TcpSocketSendData(&sock_, over.data(), 4093), -1);
    EXPECT_EQ(sock_.iSendLen_, 0u);
    EXPECT_TRUE(trace_.Lines().empty());
    // ... nor completed: the buffer fills, then the layer stops reading from it
    PeerSend(Frame(over));
    EXPECT_TRUE(PumpUntil([&] { return !InSet(TCP_EVENT_READ); }));
    EXPECT_EQ(sock_.iRecvLen_, 4096u);
    EXPECT_TRUE(Said("HandleReadEvent", "the buffer is not enough!\n"));
    EXPECT_EQ(events_.messages.size(), 1u);
    // read interest is gone, so select() no longer wakes for the unread byte
    EXPECT_EQ(PumpOnce(100), 0);
}

TEST_F(TcpSocketTest, LengthWithTopBitSetDropsEverythingHeld) {
    ConnectAndComplete();
    std::vector<uint8_t> bytes = {0x80, 0x00, 0x00, 0x01, 0xAB};
    auto behind = Frame({0x66});
    bytes.insert(bytes.end(), behind.begin(), behind.end());
    PeerSend(bytes);
    WaitReadable();
    PumpOnce(1000);
    EXPECT_TRUE(Said("ParseMsg", "data length -2147483647 less than 0, clear it.\n"));
    EXPECT_TRUE(events_.messages.empty());
    EXPECT_EQ(sock_.iRecvLen_, 0u);
    // the stream goes on with the next message
    PeerSend(Frame({0x14}));
    PumpUntilMessages(1);
    ASSERT_EQ(events_.messages.size(), 1u);
    EXPECT_EQ(events_.messages[0], std::vector<uint8_t>{0x14});
}

TEST_F(TcpSocketTest, QueueWhileConnectingAndFullQueue) {
    Connect();
    auto a = Pattern(3996, 1);
    trace_.Clear();
    EXPECT_EQ(TcpSocketSendData(&sock_, a.data(), 3996), -1);
    EXPECT_TRUE(trace_.Has("The socket is not exist : iStatus_ = 0 iSocket_ = "));
    EXPECT_EQ(sock_.iSendLen_, 4000u);
    // 4000 + 93 + 4 > 4096: refused whole, silently, nothing already queued is lost
    trace_.Clear();
    auto b = Pattern(93, 2);
    EXPECT_EQ(TcpSocketSendData(&sock_, b.data(), 93), -1);
    EXPECT_TRUE(trace_.Lines().empty());
    EXPECT_EQ(sock_.iSendLen_, 4000u);
    auto c = Pattern(92, 3);
    EXPECT_EQ(TcpSocketSendData(&sock_, c.data(), 92), -1);  // fits exactly, still connecting
    EXPECT_EQ(sock_.iSendLen_, 4096u);
    // first write event: connected, queue not flushed yet
    PumpOnce(1000);
    EXPECT_EQ(sock_.enStatus_, EN_SS_CONNECTED);
    EXPECT_EQ(sock_.iSendLen_, 4096u);
    // second write event flushes it
    PumpOnce(1000);
    EXPECT_EQ(sock_.iSendLen_, 0u);
    std::vector<uint8_t> want = Frame(a);
    auto fc = Frame(c);
    want.insert(want.end(), fc.begin(), fc.end());
    EXPECT_EQ(PeerRead(want.size()), want);
}

TEST_F(TcpSocketTest, BadArgumentsAndEmptyQueue) {
    ConnectAndComplete();
    uint8_t x = 1;
    trace_.Clear();
    EXPECT_EQ(TcpSocketSendData(&sock_, &x, 0), -1);
    EXPECT_EQ(TcpSocketSendData(&sock_, nullptr, 1), -1);
    EXPECT_EQ(TcpSocketSendData(nullptr, &x, 1), -1);
    EXPECT_EQ(trace_.Lines().size(), 3u);
    EXPECT_TRUE(Said("TcpSocketSendData", "parameter is illegal!\n"));
    EXPECT_EQ(sock_.iSendLen_, 0u);
    SetSocketEvents(sock_.iSocket_, TCP_EVENT_READ | TCP_EVENT_WRITE, 0);
    trace_.Clear();
    EXPECT_EQ(TcpSocketSend(&sock_), -1);
    EXPECT_TRUE(trace_.Lines().empty());
    EXPECT_FALSE(InSet(TCP_EVENT_WRITE));
    EXPECT_EQ(CreateTcpClient(nullptr, 1, &sock_), -1);
    EXPECT_EQ(CreateTcpClient("127.0.0.1", 1, nullptr), -1);
    EXPECT_TRUE(Said("CreateTcpClient", "Remote ip is 0!"));
    EXPECT_TRUE(Said("CreateTcpClient", "paramter is illegal!\n"));
    EXPECT_EQ(HandleReadEvent(nullptr), -1);
    EXPECT_EQ(SetTcpSocketProperty(0), -1);
    EXPECT_EQ(SetTcpSocketProperty(-1), -1);
    EXPECT_TRUE(Said("SetTcpSocketProperty", "parameter is illegal!\n"));

    // closing a record without a descriptor does nothing
    TcpSocket none{};
    CloseTcpSocket(&none);
    EXPECT_EQ(none.iSocket_, 0);
    EXPECT_EQ(none.enStatus_, EN_SS_CONNECTING);
    none.iSocket_ = -1;
    CloseTcpSocket(&none);
    EXPECT_EQ(none.enStatus_, EN_SS_CONNECTING);
    CloseTcpSocket(nullptr);

    int fd = sock_.iSocket_;
    CloseTcpSocket(&sock_);
    EXPECT_EQ(sock_.iSocket_, -1);
    EXPECT_EQ(sock_.enStatus_, EN_SS_CLOSED);
    fd_set r, w, e;
    GetTcpSocketFdSets(&r, &w, &e);
    EXPECT_FALSE(FD_ISSET(fd, &r) || FD_ISSET(fd, &w) || FD_ISSET(fd, &e));
}

// Each text of the layer is a line of its own (none glued to the next trace), except
// "Remote ip is 0!", which is printed without a line break.
TEST_F(TcpSocketTest, EveryTextEndsItsLine) {
    // a connect that completes at once or through the bounded wait ("write event.")
    Connect();
    PumpOnce(1000);
    std::vector<uint8_t> tooLong(4096 + 8, 0);  // a message longer than the buffer holds
    tooLong[2] = 0x13;
    PeerSend(tooLong);
    // read until the full buffer stops the reading
    EXPECT_TRUE(PumpUntil([&] { return !InSet(TCP_EVENT_READ); }));
    EXPECT_EQ(sock_.iRecvLen_, 4096u);
    sock_.enStatus_ = 7;
    HandleReadEvent(&sock_);
    sock_.enStatus_ = EN_SS_DISCONNECTED;
    HandleReadEvent(&sock_);
    CloseTcpSocket(&sock_);
    HandleReadEvent(&sock_);
    uint8_t x = 1;
    TcpSocketSendData(&sock_, &x, 0);
    TcpSocketSend(&sock_);
    CreateTcpClient(nullptr, 1, &sock_);
    CreateTcpClient("127.0.0.1", 1, nullptr);
    SetTcpSocketProperty(-1);
    int lines = 0;
    for (const std::string& line : trace_.Lines()) {
        if (line.find("[tcpsocket.cpp:") != 0) continue;
        ++lines;
        if (TraceMessage(line) == "Remote ip is 0!") continue;
        EXPECT_EQ(line.back(), '\n') << line;
    }
    EXPECT_GE(lines, 10);
    EXPECT_TRUE(Said("CreateTcpClient", "Remote ip is 0!"));
    EXPECT_TRUE(Said("HandleReadEvent", "the buffer is not enough!\n"));
    EXPECT_TRUE(Said("TcpSocketSend", "The socket is not exist : iStatus_ = 4 iSocket_ = -1.\n"));
}

TEST_F(TcpSocketTest, WriteAndReadTogetherWhileConnecting) {
    Connect();
    PeerSend(Frame({0x66}));
    WaitReadable();
    fd_set r, w, e;
    GetTcpSocketFdSets(&r, &w, &e);
    timeval tv{1, 0};
    ASSERT_EQ(select(sock_.iSocket_ + 1, &r, &w, &e, &tv), 2);
    ASSERT_TRUE(FD_ISSET(sock_.iSocket_, &r) && FD_ISSET(sock_.iSocket_, &w));
    DispatchTcpSocketEvents(&sock_, &r, &w, &e);
    EXPECT_EQ(sock_.enStatus_, EN_SS_CONNECTED);
    EXPECT_EQ(events_.order, (std::vector<std::string>{"connected", "message"}));
}

TEST_F(TcpSocketTest, ReadEventWhileConnectingMarksDisconnected) {
    Connect();
    EXPECT_EQ(HandleReadEvent(&sock_), 0);
    EXPECT_EQ(sock_.enStatus_, EN_SS_DISCONNECTED);
    trace_.Clear();
    EXPECT_EQ(HandleReadEvent(&sock_), 0);
    EXPECT_TRUE(Said("HandleReadEvent", "socket closed!\n"));
    sock_.enStatus_ = 7;
    EXPECT_EQ(HandleReadEvent(&sock_), 0);
    EXPECT_TRUE(trace_.Has("Socket status is not good! enStatus_ = 7 enType_ = 1 iSocket_ = "));
    EXPECT_EQ(trace_.Find("Socket status is not good!").back(), '\n');
    int fd = sock_.iSocket_;
    CloseTcpSocket(&sock_);
    EXPECT_EQ(HandleReadEvent(&sock_), 0);
    EXPECT_TRUE(Said("HandleReadEvent", "EN_SS_CLOSED!\n"));
    (void)fd;
}

TEST_F(TcpSocketTest, ConnectRefusedFailsWithinASecond) {
    close(listener_);
    listener_ = -1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(CreateTcpClient("127.0.0.1", port_, &sock_), -1);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // the refusal, at the latest through the 1 s wait for the connect: never the kernel's own
    // connect timeout of minutes
    EXPECT_LT(secs, TimeBound(1.8));
    EXPECT_EQ(sock_.enStatus_, EN_SS_DISCONNECTED);
    EXPECT_EQ(sock_.iSocket_, -1);
    // either the refusal comes back through the bounded wait or at once from connect()
    EXPECT_TRUE(trace_.Has("getsockopt failed, iSocket:") || trace_.Has("errno = 111,"));
    if (trace_.Has("getsockopt failed, iSocket:")) {
        EXPECT_TRUE(trace_.Has(" iRet:111\n"));
    }
}

TEST_F(TcpSocketTest, SilentPeerTimesOutAfterOneSecond) {
    // A veth whose other end stays down: SYNs to 10.99.0.2 go nowhere (inside this namespace).
    ASSERT_EQ(system("ip link add plxv0 type veth peer name plxv1 && "
                     "ip addr add 10.99.0.1/24 dev plxv0 && ip link set plxv0 up"),
              0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(CreateTcpClient("10.99.0.2", 10000, &sock_), -1);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // the layer's 1 s wait for the connect: not shorter, and not the kernel's connect timeout
    // of minutes
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, TimeBound(3.0));
    EXPECT_TRUE(Said("IsSocketConnected", "not write event.\n"));
    EXPECT_EQ(sock_.enStatus_, EN_SS_DISCONNECTED);
    EXPECT_EQ(sock_.iSocket_, -1);

    // A signal that arrives during the wait does not shorten it.
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: select() comes back with EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    pthread_t self = pthread_self();
    std::thread poke([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(self, SIGUSR1);
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(CreateTcpClient("10.99.0.2", 10000, &sock_), -1);
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    poke.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(secs, 0.9);  // the wait is not cut short by the signal
    EXPECT_LT(secs, TimeBound(3.0));
    system("ip link del plxv0");
}

TEST_F(TcpSocketTest, PeerCloseIsOnlyMarked) {
    ConnectAndComplete();
    close(peer_);
    peer_ = -1;
    WaitReadable();
    PumpOnce(1000);
    EXPECT_EQ(sock_.enStatus_, EN_SS_DISCONNECTED);
    EXPECT_TRUE(Said("HandleReadEvent", "peer close socket!\n"));
    EXPECT_EQ(events_.errors, 0);
    EXPECT_FALSE(InSet(TCP_EVENT_READ));
    EXPECT_FALSE(InSet(TCP_EVENT_WRITE));
    EXPECT_FALSE(InSet(TCP_EVENT_EXCEPTION));
    // further sends are refused but queued
    uint8_t tick = 0x66;
    EXPECT_EQ(TcpSocketSendData(&sock_, &tick, 1), -1);
    EXPECT_TRUE(trace_.Has("The socket is not exist : iStatus_ = 3 iSocket_ = "));
    EXPECT_EQ(sock_.iSendLen_, 5u);
    // a write event in a state that is neither connecting nor connected drops all interest
    SetSocketEvents(sock_.iSocket_, TCP_EVENT_READ | TCP_EVENT_WRITE | TCP_EVENT_EXCEPTION, 0);
    HandleWriteEvent(&sock_);
    EXPECT_FALSE(InSet(TCP_EVENT_READ) || InSet(TCP_EVENT_WRITE) || InSet(TCP_EVENT_EXCEPTION));
}

// Nothing to read turns no interest off: reading goes on, and so does a queue that waits.
TEST_F(TcpSocketTest, NothingToReadKeepsReadingAndTheQueue) {
    ConnectAndComplete();
    SetSocketEvents(sock_.iSocket_, TCP_EVENT_READ | TCP_EVENT_WRITE | TCP_EVENT_EXCEPTION, 0);
    EXPECT_EQ(HandleReadEvent(&sock_), 0);
    EXPECT_TRUE(Said("HandleReadEvent", "read data error, errno:11!\n"));
    EXPECT_TRUE(InSet(TCP_EVENT_READ));
    EXPECT_FALSE(InSet(TCP_EVENT_WRITE));  // the queue is empty
    EXPECT_TRUE(InSet(TCP_EVENT_EXCEPTION));
    EXPECT_EQ(events_.errors, 0);
    EXPECT_EQ(sock_.enStatus_, EN_SS_CONNECTED);
    sock_.iSendLen_ = 5;  // bytes the kernel has not taken yet
    EXPECT_EQ(HandleReadEvent(&sock_), 0);
    EXPECT_TRUE(InSet(TCP_EVENT_READ));
    EXPECT_TRUE(InSet(TCP_EVENT_WRITE));
    sock_.iSendLen_ = 0;
}

TEST_F(TcpSocketTest, ResetConnectionCallsOnErrorWithoutSigpipe) {
    ConnectAndComplete();
    linger lg{1, 0};
    setsockopt(peer_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer_);  // RST
    peer_ = -1;
    std::vector<uint8_t> msg = Pattern(100, 9);
    // a send before the reset has arrived still succeeds: the next one fails
    EXPECT_TRUE(WaitUntil([&] {
        TcpSocketSendData(&sock_, msg.data(), static_cast<uint32_t>(msg.size()));
        sock_.iSendLen_ = 0;
        return events_.errors >= 1;
    }, TimeBound(2.0), 20));
    EXPECT_TRUE(trace_.Has("send data fail : lSocket = "));
    // a read on a reset connection is a hard error or the close that follows it
    TcpSocket& s = sock_;
    s.enStatus_ = EN_SS_CONNECTED;
    int rc = HandleReadEvent(&s);
    EXPECT_TRUE(rc == -1 || s.enStatus_ == EN_SS_DISCONNECTED);
}

// The receiver's urgent byte is taken out of band and dropped: the messages around it come out
// in order, nothing stays reported (no spinning), and neither reading nor a full queue's
// sending is turned off.
TEST_F(TcpSocketTest, UrgentByteIsDroppedAndReadingGoesOn) {
    ConnectAndComplete();
    // a peer that reads nothing: the queue fills behind the kernel's small buffers
    int small = 4096;
    setsockopt(sock_.iSocket_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<uint8_t> big = Pattern(1000, 7);
    // until no further message fits: acknowledgements may still give the kernel room for a
    // while after its first refusal
    for (int i = 0; i < 100000 && sock_.iSendLen_ + 1004 <= 4096; ++i)
        TcpSocketSendData(&sock_, big.data(), 1000);
    ASSERT_GT(sock_.iSendLen_, 3000u);
    ASSERT_TRUE(InSet(TCP_EVENT_WRITE));

    PeerSend(Frame({0x32}));
    ASSERT_EQ(send(peer_, "!", 1, MSG_OOB), 1);
    PeerSend(Frame({0x66}));
    pollfd p{sock_.iSocket_, POLLPRI, 0};
    ASSERT_EQ(poll(&p, 1, TimeBoundMs(2.0)), 1);
    PumpUntilMessages(2);
    ASSERT_EQ(events_.messages.size(), 2u);
    EXPECT_EQ(events_.messages[0], std::vector<uint8_t>{0x32});
    EXPECT_EQ(events_.messages[1], std::vector<uint8_t>{0x66});
    EXPECT_TRUE(Said("DropUrgentByte", "urgent byte 33 dropped\n"));
    EXPECT_TRUE(InSet(TCP_EVENT_READ));
    EXPECT_EQ(InSet(TCP_EVENT_WRITE), sock_.iSendLen_ > 0u);  // the queue goes on going out
    EXPECT_TRUE(InSet(TCP_EVENT_EXCEPTION));
    EXPECT_EQ(sock_.enStatus_, EN_SS_CONNECTED);
    EXPECT_EQ(TcpSocketHasWaitingMessage(&sock_), 0);
    // nothing is reported any more: the next round waits
    fd_set r, w, e;
    GetTcpSocketFdSets(&r, &w, &e);
    timeval tv{0, 100000};
    EXPECT_EQ(select(sock_.iSocket_ + 1, &r, nullptr, &e, &tv), 0);
}

TEST_F(TcpSocketTest, DescriptorBeyondSelectLimitIsRefused) {
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit raised = old;
    if (raised.rlim_cur < 2048) raised.rlim_cur = raised.rlim_max < 2048 ? raised.rlim_max : 2048;
    if (raised.rlim_cur <= FD_SETSIZE + 8 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
        GTEST_SKIP() << "cannot open descriptors beyond " << FD_SETSIZE;
    std::vector<int> fillers;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
        if (fd >= FD_SETSIZE - 1) break;
    }
    // every lower descriptor is taken: the next socket lands at or above the limit
    EXPECT_EQ(CreateTcpClient("127.0.0.1", port_, &sock_), -1);
    EXPECT_TRUE(trace_.Has("is beyond the select() limit 1024, connection refused!\n"));
    EXPECT_EQ(IsSocketConnected(FD_SETSIZE + 3), 0);
    SetSocketEvents(FD_SETSIZE + 3, 7, 0);  // ignored, must not write past the sets
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    // the layer works again once descriptors are free
    EXPECT_EQ(CreateTcpClient("127.0.0.1", port_, &sock_), 0);
    int p = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (p >= 0) close(p);
}

}  // namespace
