// The sender core: media packets, the timed greeting routines, a whole cast against the
// stand-in receiver, each receiver message, the keep-alive and the timeout, start-up without
// X or PulseAudio, start/stop/reset cycles from two threads, and a receiver that floods.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvelin.h"
#include "FecStream.h"
#include "VidRecord.h"
#include "ctrlmsg.h"
#include "fec_depacketizer.h"
#include "libyuv.h"
#include "proc_stats.h"
#include "pulse_fixture.h"
#include "raw_receiver.h"
#include "receiver.h"
#include "resolution.h"
#include "timing.h"
#include "trace.h"
#include "trace_capture.h"
#include "wait_until.h"
#include "xvfb_fixture.h"

// The binaries built from this file each run one group (a fresh process per group); 0 runs all.
#ifndef CORVELIN_TEST_GROUP
#define CORVELIN_TEST_GROUP 0
#endif
#define CORVELIN_GROUP(n) (CORVELIN_TEST_GROUP == 0 || CORVELIN_TEST_GROUP == (n))

namespace {

// A UDP socket on 127.0.0.1 that collects the datagrams of one test.
class UdpSink {
public:
    UdpSink() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        int big = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~UdpSink() { close(fd_); }
    uint16_t port() const { return port_; }
    // Everything that arrives until the socket stays quiet for quietMs.
    std::vector<std::vector<uint8_t>> Drain(int quietMs = 100) {
        std::vector<std::vector<uint8_t>> out;
        for (;;) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) break;
            uint8_t buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 0) break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A NAL unit with its start code: the header byte (NRI and type), then bodyLen - 1 bytes.
[[maybe_unused]] std::vector<uint8_t> Unit(int type, int bodyLen, bool shortStart = false,
                                           uint8_t nri = 0x60) {
    std::vector<uint8_t> u = shortStart ? std::vector<uint8_t>{0, 0, 1}
                                        : std::vector<uint8_t>{0, 0, 0, 1};
    u.push_back(static_cast<uint8_t>(nri | type));
    for (int i = 1; i < bodyLen; ++i) u.push_back(static_cast<uint8_t>(i * 7 + type));
    return u;
}

// Hands the units to the core as one encoded picture.
[[maybe_unused]] void SendPicture(std::vector<std::vector<uint8_t>>& units) {
    std::vector<NalUnit> table;
    for (auto& u : units) table.push_back(NalUnit{static_cast<int32_t>(u.size()), u.data()});
    OnEncodedFrame(table.data(), static_cast<int32_t>(table.size()));
}

}  // namespace

#if CORVELIN_GROUP(1)
// ---- Media packets, address parsing, timed routines and greeting: no core start needed ----

namespace {

// Points the core's media fields at a local sink, as a started cast would.
class MediaPaths : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ParseServerIp("127.0.0.1", &addr_), 0);
        g_stCore.uiServerAddr = addr_;
        g_stCore.iFecEnable = 0;
        g_stCore.iVideoSocket = createUdpSocket();
        g_stCore.iAudioSocket = createUdpSocket();
        ASSERT_GT(g_stCore.iVideoSocket, 0);
        g_stCore.usVideoPort = video_.port();
        g_stCore.usAudioPort = audio_.port();
        g_stCore.usVideoSeq = 1000;
        g_stCore.uiVideoSsrc = 0x01020304;
        g_stCore.usAudioSeq = 77;
        g_stCore.uiAudioSsrc = 0x0A0B0C0D;
        g_stCore.iWaitSps = 1;
        g_stCore.iAudioCasting = 0;
    }
    void TearDown() override {
        close(g_stCore.iVideoSocket);
        close(g_stCore.iAudioSocket);
        g_stCore.iVideoSocket = -1;
        g_stCore.iAudioSocket = -1;
        g_stCore.iAudioCasting = 0;
    }
    uint32_t addr_ = 0;
    UdpSink video_;
    UdpSink audio_;
};

uint16_t Seq(const std::vector<uint8_t>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }

}  // namespace

TEST(CoreAddress, ReadsFourDecimalNumbers) {
    struct Case {
        const char* text;
        int result;
        uint32_t hostOrder;
    };
    const Case cases[] = {
        {"127.0.0.1", 0, 0x7F000001},   {"10.0.0.10", 0, 0x0A00000A},
        {"010.001.002.008", 0, 0x0A010208},  // decimal, never octal
        {"255.255.255.255", 0, 0xFFFFFFFF}, {"0.0.0.0", 0, 0},
        {"256.1.1.1", -1, 0},           {"1.2.3", -1, 0},
        {"1.2.3.4.5", -1, 0},           {"1.2.3.4 ", -1, 0},
        {" 1.2.3.4", -1, 0},            {"0x7f.0.0.1", -1, 0},
        {"1..2.3", -1, 0},              {"", -1, 0},
        {"1.2.3.0009", -1, 0},          {"-1.2.3.4", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t addr = 0xDEADBEEF;
        EXPECT_EQ(ParseServerIp(c.text, &addr), c.result);
        if (c.result == 0) {
            EXPECT_EQ(ntohl(addr), c.hostOrder);
        }
    }
    uint32_t addr;
    EXPECT_EQ(ParseServerIp(nullptr, &addr), -1);
}

TEST_F(MediaPaths, SinglePacketsWaitForSpsAndMarkTheLastUnit) {
    // before the first SPS a whole picture is dropped
    std::vector<std::vector<uint8_t>> p0 = {Unit(5, 100)};
    SendPicture(p0);
    EXPECT_TRUE(video_.Drain(50).empty());
    EXPECT_EQ(g_stCore.iWaitSps, 1);

    std::vector<std::vector<uint8_t>> p1 = {Unit(6, 20), Unit(7, 30), Unit(8, 10, true), Unit(5, 500)};
    SendPicture(p1);
    auto got = video_.Drain();
    ASSERT_EQ(got.size(), 3u);  // the SEI before the SPS is dropped
    EXPECT_EQ(g_stCore.iWaitSps, 0);
    const uint8_t expectFirst[] = {0x81, 0x80, 0x80};
    const uint8_t expectSecond[] = {0x60, 0x60, 0xE0};
    const std::vector<uint8_t>* sources[] = {&p1[1], &p1[2], &p1[3]};
    const size_t cut[] = {4, 3, 4};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& pkt = got[i];
        EXPECT_EQ(pkt[0], expectFirst[i]);
        EXPECT_EQ(pkt[1], expectSecond[i]);
        EXPECT_EQ(Seq(pkt), 1000 + i);
        EXPECT_EQ(0, memcmp(pkt.data() + 4, "\0\0\0\0", 4));  // timestamp 0
        EXPECT_EQ(0, memcmp(pkt.data() + 8, "\x01\x02\x03\x04", 4));
        std::vector<uint8_t> payload(sources[i]->begin() + cut[i], sources[i]->end());
        EXPECT_EQ(std::vector<uint8_t>(pkt.begin() + 12, pkt.end()), payload);
    }
    EXPECT_EQ(g_stCore.usVideoSeq, 1003);

    // a skipped last unit leaves the picture without a marker; units without a body or too
    // short for their start code are skipped
    std::vector<std::vector<uint8_t>> p2 = {Unit(1, 10), {0, 0, 0, 1}, {0, 0, 1}, {0, 0}};
    SendPicture(p2);
    got = video_.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][1], 0x60);
}

TEST_F(MediaPaths, UnitsWithoutStartCodeGoOutWhole) {
    // no start code: the unit's first byte is its header; a leading zero byte reads as type 0
    std::vector<uint8_t> sps = {0x67, 1, 2, 3};
    std::vector<uint8_t> zero = {0, 9, 8, 7, 6};
    std::vector<std::vector<uint8_t>> p0 = {zero, {0x65, 1, 2}};
    SendPicture(p0);
    EXPECT_TRUE(video_.Drain(50).empty());  // still waiting for an SPS
    std::vector<std::vector<uint8_t>> p1 = {sps, zero};
    SendPicture(p1);
    auto got = video_.Drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(g_stCore.iWaitSps, 0);
    EXPECT_EQ(got[0][0], 0x81);  // key: the SPS
    EXPECT_EQ(got[0][1], 0x60);
    EXPECT_EQ(std::vector<uint8_t>(got[0].begin() + 12, got[0].end()), sps);
    EXPECT_EQ(got[1][0], 0x80);
    EXPECT_EQ(got[1][1], 0xE0);
    EXPECT_EQ(std::vector<uint8_t>(got[1].begin() + 12, got[1].end()), zero);
}

TEST_F(MediaPaths, FragmentsCarryTheWholeUnitAfterItsStartCode) {
    g_stCore.iWaitSps = 0;
    g_stCore.usVideoSeq = 65534;
    struct Case {
        int body;                      // bytes after the start code
        std::vector<size_t> lengths;   // datagram sizes
    };
    const Case cases[] = {
        {1446, {1458}},
        {1447, {1458, 17}},
        {2888, {1458, 1458}},
        {4000, {1458, 1458, 1126}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<std::vector<uint8_t>> pic = {Unit(5, c.body, false, 0x40)};
        uint16_t seq0 = g_stCore.usVideoSeq;
        SendPicture(pic);
        auto got = video_.Drain();
        ASSERT_EQ(got.size(), c.lengths.size());
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].size(), c.lengths[i]);
            EXPECT_EQ(Seq(got[i]), static_cast<uint16_t>(seq0 + i));  // 65535 wraps to 0
            bool last = i + 1 == got.size();
            EXPECT_EQ(got[i][1], last ? 0xE0 : 0x60);
            if (got.size() == 1) {
                joined.insert(joined.end(), got[i].begin() + 12, got[i].end());
                continue;
            }
            EXPECT_EQ(got[i][0], 0x80);
            EXPECT_EQ(got[i][12], 0x40 | 28);  // NRI of the unit, type 28
            uint8_t header = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | 5);
            EXPECT_EQ(got[i][13], header);
            joined.insert(joined.end(), got[i].begin() + 14, got[i].end());
        }
        // the NAL header byte itself is the first payload byte
        EXPECT_EQ(joined, std::vector<uint8_t>(pic[0].begin() + 4, pic[0].end()));
    }
}

TEST_F(MediaPaths, RefusedDatagramsKeepTheSequenceAndEndTheUnit) {
    // a TCP socket that is not connected refuses every datagram
    int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(refusing, 0);
    int fd = g_stCore.iVideoSocket;
    g_stCore.iVideoSocket = refusing;
    g_stCore.iWaitSps = 0;
    TraceCapture trace;
    std::vector<std::vector<uint8_t>> pic = {Unit(1, 100), Unit(5, 4000)};
    SendPicture(pic);
    g_stCore.iVideoSocket = fd;
    close(refusing);
    const std::string prefix = "send video stream to server failed, errno:";
    auto from = [&](const char* func) {
        int n = 0;
        for (const std::string& line : trace.Matching(prefix)) {
            n += line.rfind(std::string("[Corvelin.cpp:") + func + "]-", 0) == 0;
        }
        return n;
    };
    EXPECT_EQ(from("FillRtpPakcet"), 1);
    EXPECT_EQ(from("FillRtpPakcet_Ex"), 1);  // the first fragment fails, the rest is dropped
    EXPECT_EQ(trace.Count(prefix), 2);
    EXPECT_EQ(g_stCore.usVideoSeq, 1000);
    EXPECT_TRUE(video_.Drain(50).empty());
}

TEST_F(MediaPaths, NoVideoSocketSendsNothing) {
    close(g_stCore.iVideoSocket);
    g_stCore.iVideoSocket = -1;
    std::vector<std::vector<uint8_t>> pic = {Unit(7, 10), Unit(5, 10)};
    SendPicture(pic);
    EXPECT_TRUE(video_.Drain(50).empty());
    EXPECT_EQ(g_stCore.usVideoSeq, 1000);
}

TEST_F(MediaPaths, AudioPacketsSkipSilenceAndFollowTheFlag) {
    std::vector<uint8_t> chunk(1920, 0);
    AudCaptureCb(chunk.data(), 1920);  // audio not casting
    g_stCore.iAudioCasting = 1;
    AudCaptureCb(chunk.data(), 1920);  // silent
    EXPECT_TRUE(audio_.Drain(50).empty());
    EXPECT_EQ(g_stCore.usAudioSeq, 77);

    chunk[1919] = 1;
    AudCaptureCb(chunk.data(), 1919);  // wrong length
    AudCaptureCb(chunk.data(), 1920);
    for (int i = 0; i < 1920; ++i) chunk[i] = static_cast<uint8_t>(i);
    AudCaptureCb(chunk.data(), 1920);
    auto got = audio_.Drain();
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(got[i].size(), 1932u);
        EXPECT_EQ(got[i][0], 0x80);
        EXPECT_EQ(got[i][1], 0xE1);
        EXPECT_EQ(Seq(got[i]), 77 + i);
        EXPECT_EQ(0, memcmp(got[i].data() + 4, "\0\0\0\0\x0A\x0B\x0C\x0D", 8));
    }
    EXPECT_EQ(got[0][12 + 1919], 1);
    EXPECT_EQ(0, memcmp(got[1].data() + 12, chunk.data(), 1920));  // little-endian as captured
    EXPECT_EQ(g_stCore.usAudioSeq, 79);
}

TEST_F(MediaPaths, FecSlicesAndLogLines) {
    TraceCapture trace;
    uint8_t unit[1006];
    for (int i = 0; i < 1006; ++i) unit[i] = static_cast<uint8_t>(i * 3);
    OnFecSliceCallback(1, unit, sizeof unit);
    EXPECT_TRUE(trace.Has("OnFecSliceCallback paramter is illegal!"));
    OnFecSliceCallback(0, unit, sizeof unit);
    auto got = video_.Drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::vector<uint8_t>(unit, unit + sizeof unit));
    int fd = g_stCore.iVideoSocket;
    g_stCore.iVideoSocket = -1;
    OnFecSliceCallback(0, unit, sizeof unit);
    g_stCore.iVideoSocket = fd;
    EXPECT_TRUE(trace.Has("OnFecSliceCallback NULL!"));

    std::string longText(1100, 'x');
    fec_log_callback(3, "%s", longText.c_str());
    std::string line = trace.Find("fec_log: ");
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("level:3 fec_log: " + std::string(1023, 'x')), std::string::npos);
    EXPECT_EQ(line.find(std::string(1024, 'x')), std::string::npos);
}

TEST_F(MediaPaths, FecModeWaitsForSpsAndWritesWholeUnits) {
    ASSERT_EQ(FecCreate(0, FEC_MEDIA_VIDEO, 16, 3), 0);
    FecSetDataUnitCallback(0, OnFecSliceCallback);
    g_stCore.iFecEnable = 1;
    std::vector<std::vector<uint8_t>> p0 = {Unit(1, 3000)};
    SendPicture(p0);  // dropped: no SPS yet
    std::vector<std::vector<uint8_t>> p1 = {Unit(7, 20), Unit(8, 8), Unit(5, 20000)};
    std::vector<std::vector<uint8_t>> p2 = {Unit(1, 5000)};
    SendPicture(p1);
    SendPicture(p2);
    FecDestroy(0);
    g_stCore.iFecEnable = 0;
    FecDepacketizer dep;
    for (auto& d : video_.Drain()) {
        EXPECT_EQ(d.size(), 1006u);
        dep.Push(d.data(), d.size());
    }
    dep.Flush();
    std::vector<FecSample> samples;
    FecSample s;
    while (dep.Pop(&s)) samples.push_back(s);
    // the last group's parity goes out only with the next group: the tail may stay behind
    ASSERT_GE(samples.size(), 3u);
    EXPECT_EQ(samples[0].data, p1[0]);
    EXPECT_TRUE(samples[0].key);
    EXPECT_EQ(samples[1].data, p1[1]);
    EXPECT_FALSE(samples[1].key);
    EXPECT_EQ(samples[2].data, p1[2]);
}

TEST(CoreTimedRoutines, ReadAndWriteFramedMessages) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // a message longer than the buffer is read whole; the next one starts clean
    std::vector<uint8_t> big(100);
    for (int i = 0; i < 100; ++i) big[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(zq_tcp_write(sv[1], big.data(), 100, 1000), 100);
    uint8_t small[] = {0x99, 1, 2};
    ASSERT_EQ(zq_tcp_write(sv[1], small, 3, 1000), 3);
    uint8_t buf[17] = {0};
    EXPECT_EQ(zq_tcp_read(sv[0], buf, sizeof buf, 1000), 100);
    EXPECT_EQ(0, memcmp(buf, big.data(), 17));
    uint8_t buf2[17] = {0};
    EXPECT_EQ(zq_tcp_read(sv[0], buf2, sizeof buf2, 1000), 3);
    EXPECT_EQ(0, memcmp(buf2, small, 3));

    // a length word that arrives in pieces is read whole
    std::thread writer([&] {
        const uint8_t word[] = {0, 0, 0, 2, 0x66, 0x67};
        for (uint8_t b : word) {
            send(sv[1], &b, 1, MSG_NOSIGNAL);
            usleep(20000);
        }
    });
    EXPECT_EQ(zq_tcp_read(sv[0], buf, sizeof buf, 10000), 2);
    EXPECT_EQ(buf[0], 0x66);
    EXPECT_EQ(buf[1], 0x67);
    writer.join();

    // above the framing's limit: refused
    const uint8_t huge[] = {0, 0, 0x10, 0};
    send(sv[1], huge, 4, MSG_NOSIGNAL);
    EXPECT_EQ(zq_tcp_read(sv[0], buf, sizeof buf, 1000), -1);

    // an empty message and a timeout give 0
    ASSERT_EQ(zq_tcp_write(sv[1], nullptr, 0, 1000), 0);
    EXPECT_EQ(zq_tcp_read(sv[0], buf, sizeof buf, 1000), 0);
    EXPECT_EQ(zq_tcp_read(sv[0], buf, sizeof buf, 100), 0);

    // a closed peer: the read answers 0, the write fails without SIGPIPE
    close(sv[0]);
    EXPECT_EQ(zq_tcp_read(sv[1], buf, sizeof buf, 100), 0);
    EXPECT_EQ(zq_tcp_write(sv[1], small, 3, 100), -1);
    close(sv[1]);

    // a peer that hands its message over a byte at a time (21 bytes, 200 ms apart) does not
    // hold the reader past its 1000 ms
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::atomic<bool> stopDrip{false};
    std::thread drip([&] {
        uint8_t msg[21] = {0, 0, 0, 17, 0x99};
        for (uint8_t b : msg) {
            if (stopDrip) break;
            send(sv[1], &b, 1, MSG_NOSIGNAL);
            usleep(200000);
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zq_tcp_read(sv[0], buf, sizeof buf, 1000), 0);
    // one budget of 1 s for the whole read, not 1 s for each byte that drips in
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
              TimeBound(3.5));
    stopDrip = true;
    drip.join();
    close(sv[0]);
    close(sv[1]);
}

namespace {

// Plays the receiver's side of the greeting on a socket pair.
void ServeGreeting(int fd, int junkAnswers, bool reply) {
    for (int i = 0; i <= junkAnswers; ++i) {
        uint8_t req[64] = {0};
        if (zq_tcp_read(fd, req, sizeof req, 3000) != 56 || req[0] != 0x99 || req[24] != 0xFE) {
            return;
        }
        if (i < junkAnswers) {
            uint8_t tick = 0x66;
            zq_tcp_write(fd, &tick, 1, 1000);
        } else if (reply) {
            uint8_t r[40] = {0};  // longer than the 17 bytes the sender keeps
            BuildGreetingReply(r, 0x00012710, 3, 0xFE);
            zq_tcp_write(fd, r, sizeof r, 1000);
        }
    }
}

}  // namespace

TEST(CoreGreeting, RepeatsUntilTheReplyAndGivesUp) {
    struct Case {
        int junk;
        bool reply;
        int result;
    };
    const Case cases[] = {{0, true, 0}, {1, true, 0}, {9, true, 0}, {10, true, -1}, {0, false, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.junk);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        g_stCore.usVideoPort = 0;
        g_stCore.iFecEnable = 0;
        std::thread peer(ServeGreeting, sv[1], c.junk, c.reply);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(SendGreeting2Srv(sv[0]), c.result);
        double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (c.result == 0) {
            EXPECT_EQ(g_stCore.usVideoPort, 10000);
            EXPECT_EQ(g_stCore.usAudioPort, 39999);
            EXPECT_EQ(g_stCore.iFecEnable, 1);
            EXPECT_EQ(g_stCore.iSrvType, 3);
        }
        if (!c.reply) {
            EXPECT_GT(sec, 0.9);  // one 1000 ms wait
        }
        close(sv[0]);
        peer.join();
        close(sv[1]);
    }
}

// A receiver that answers every greeting with another message, each in two halves just
// under a second apart, holds the start no longer than the greeting's one budget of 3 s.
TEST(CoreGreeting, SlowAnswersEndAtTheBudget) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::atomic<int> requests{0};
    std::thread peer([fd = sv[1], &requests] {
        for (int i = 0; i < 12; ++i) {
            uint8_t req[64] = {0};
            if (zq_tcp_read(fd, req, sizeof req, 3000) != 56) return;
            requests++;
            const uint8_t tick[5] = {0, 0, 0, 1, 0x66};
            send(fd, tick, 2, MSG_NOSIGNAL);
            usleep(900000);
            if (send(fd, tick + 2, 3, MSG_NOSIGNAL) != 3) return;
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SendGreeting2Srv(sv[0]), -1);
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // the 3 s budget of the whole greeting, not ten such exchanges (about 9 s)
    EXPECT_GT(sec, 2.5);
    EXPECT_LT(sec, TimeBound(5.0));
    shutdown(sv[0], SHUT_RDWR);
    peer.join();
    // each exchange takes at least 0.9 s: at most four fit in the budget, at any speed
    EXPECT_LE(requests, 4);
    close(sv[0]);
    close(sv[1]);
}
#endif

#if CORVELIN_TEST_GROUP != 1
// ---- Casts against the stand-in receiver on Xvfb and PulseAudio (own network namespace) ----

namespace {

const int kScreenW = 960;
const int kScreenH = 540;

std::atomic<int> g_castStopped{0};
std::atomic<int> g_castStoppedElsewhere{0};  // OnCastStopped calls off the connection thread
std::atomic<int> g_videoSocketAtCastStop{0};  // the video descriptor when the window heard
std::atomic<int> g_audioStarted{0};
std::atomic<int> g_audioStopped{0};
std::atomic<int> g_fullScreen{0};
std::atomic<int> g_needCode{0};
std::mutex g_codeMutex;
std::vector<uint8_t> g_codeMessage;
// The window hears of a stop at once (it reacts on its own thread).
std::mutex g_stopMutex;
std::condition_variable g_stopCond;

void OnCastStoppedCb() {
    std::lock_guard<std::mutex> l(g_stopMutex);
    if (!pthread_equal(pthread_self(), g_stCore.tcpThread)) g_castStoppedElsewhere++;
    g_videoSocketAtCastStop = g_stCore.iVideoSocket.load();
    g_castStopped++;
    g_stopCond.notify_all();
}
void OnNeedInputCodeCb(TcpSocket*, const uint8_t* msg, uint32_t len) {
    std::lock_guard<std::mutex> l(g_codeMutex);
    g_codeMessage.assign(msg, msg + len);
    g_needCode++;
}
void OnAudioStartedCb() { g_audioStarted++; }
void OnAudioStoppedCb() { g_audioStopped++; }
void OnFullScreenCb() { g_fullScreen++; }

// Waits for what another thread does: long enough for a loaded machine (sanitizers, three
// builds' tests at once on two cores); only a fault makes such a wait run out.
const double kWaitS = TimeBound(20.0);
const int kWaitMs = TimeBoundMs(20.0);

// Until the window heard of the stop (OnCastStopped).
[[maybe_unused]] bool WaitForCastStopped() {
    std::unique_lock<std::mutex> l(g_stopMutex);
    return g_stopCond.wait_for(l, std::chrono::milliseconds(kWaitMs),
                               [] { return g_castStopped > 0; });
}

[[maybe_unused]] std::vector<uint8_t> NonTickIds(const ReceiverReport& r) {
    std::vector<uint8_t> ids;
    for (const auto& m : r.messages) {
        if (m.Id() != EN_MSG_TICK) ids.push_back(m.Id());
    }
    return ids;
}

[[maybe_unused]] double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Until the connection thread's hold of the channel lock that runs now is over: what it does
// in one hold (a message's parse and handler, a drop) is done.
[[maybe_unused]] void WaitForTheCoresHold() {
    pthread_mutex_lock(&g_stCore.channelMutex);
    pthread_mutex_unlock(&g_stCore.channelMutex);
}

// Until what the core has queued for the receiver so far has reached it: a keep-alive queued
// after it has (the next one received may have been on its way already).
[[maybe_unused]] void WaitForWhatTheCoreQueued(StandInReceiver& rx) {
    WaitForTheCoresHold();  // a handler that runs has queued its messages
    const int ticks = rx.Report().CountId(EN_MSG_TICK);
    EXPECT_TRUE(rx.WaitForMessages(EN_MSG_TICK, ticks + 2, kWaitMs));
}

// `count` messages of the one byte `id`, framed back to back.
[[maybe_unused]] std::vector<uint8_t> FramedOneByte(uint8_t id, int count = 1) {
    return StandInReceiver::Framed(
        std::vector<std::vector<uint8_t>>(static_cast<size_t>(count), {id}));
}

// One Xvfb and one PulseAudio server for the whole binary; the core is started per test.
class CoreEnv {
public:
    static CoreEnv& Get() {
        static CoreEnv env;
        return env;
    }
    bool ok = false;
    std::string why;
    std::unique_ptr<XvfbServer> x;
    PulseFixture pulse;
    std::vector<uint32_t> pattern;
    std::string binDir;

private:
    CoreEnv() {
        char tmpl[] = "/tmp/plx-core-XXXXXX";
        binDir = mkdtemp(tmpl);
        setenv("PLORIMAX_BIN_DIR", binDir.c_str(), 1);
        XvfbOptions opt;
        opt.width = kScreenW;
        opt.height = kScreenH;
        // Xvfb servers starting at the same moment (parallel test runs) can collide on a
        // display number: such a server ends at once, and another try picks a free one
        for (int attempt = 0; attempt < 3 && (!x || !x->ok()); ++attempt) {
            x.reset(new XvfbServer(opt));
        }
        if (!x->ok()) {
            why = "Xvfb: " + x->error();
            return;
        }
        x->SetDisplayEnv();
        pattern = MakeTestPattern(kScreenW, kScreenH, 7);
        std::vector<uint32_t> clear(16 * 16, 0);
        if (!x->PutRootImage(pattern.data(), kScreenW, kScreenH) ||
            !x->SetCursorImage(clear.data(), 16, 16, 0, 0)) {
            why = "cannot draw on Xvfb";
            return;
        }
        if (!pulse.Start(&why)) return;
        if (pulse.LoadNullSink("cast_sink") < 0 || !pulse.SetDefaultSink("cast_sink")) {
            why = "no null sink";
            return;
        }
        pulse.StartSilenceFeeder("cast_sink");
        ok = true;
    }
};

class CoreCast : public ::testing::Test {
protected:
    void SetUp() override {
        CoreEnv& env = CoreEnv::Get();
        ASSERT_TRUE(env.ok) << env.why;
        g_castStopped = 0;
        g_castStoppedElsewhere = 0;
        g_audioStarted = 0;
        g_audioStopped = 0;
        g_fullScreen = 0;
        g_needCode = 0;
        InitCore();
    }
    void TearDown() override {
        DeinitCore();
        if (receiver_) receiver_->Stop();
    }
    void InitCore() {
        CorvelinCallbacks cbs = {OnCastStoppedCb, OnNeedInputCodeCb, OnAudioStartedCb,
                                 OnAudioStoppedCb, OnFullScreenCb};
        ASSERT_EQ(CorvelinInit(&cbs), 0);
        inited_ = true;
    }
    void DeinitCore() {
        if (inited_) CorvelinDeinit();
        inited_ = false;
    }
    StandInReceiver& StartReceiver(ReceiverOptions opt = ReceiverOptions()) {
        if (receiver_) receiver_->Stop();
        // a fixed video port: an ephemeral one could land on the audio port
        if (opt.videoPort == 0) opt.videoPort = 40000;
        receiver_.reset(new StandInReceiver(opt));
        EXPECT_TRUE(receiver_->Start());
        return *receiver_;
    }
    // Starts a cast and waits until its first pictures were decoded.
    static bool StartCast(StandInReceiver& rx, int pictures = 3) {
        return StartNewCast("127.0.0.1", "stand-in") == 0 && rx.WaitForPictures(pictures, kWaitMs);
    }
    // Datagrams lost on a loaded loopback show as sequence gaps; anything else is a fault.
    static void ExpectCleanProtocol(const ReceiverReport& r) {
        EXPECT_EQ(r.violations.size(), r.violationCount);
        for (const auto& v : r.violations) {
            if (v.find("sequence gap") == std::string::npos) ADD_FAILURE() << v;
        }
    }
    static int32_t EncodedW(int res, int scale) {
        int32_t w, h;
        CalcEncodeSize(res, scale, kScreenW, kScreenH, &w, &h);
        return w;
    }
    static int32_t EncodedH(int res, int scale) {
        int32_t w, h;
        CalcEncodeSize(res, scale, kScreenW, kScreenH, &w, &h);
        return h;
    }
    I420Picture ScreenAsI420() {
        const auto& pat = CoreEnv::Get().pattern;
        I420Picture pic;
        pic.Resize(kScreenW, kScreenH);
        libyuv::ARGBToI420(reinterpret_cast<const uint8_t*>(pat.data()), kScreenW * 4, pic.Y(),
                           kScreenW, pic.U(), pic.ChromaWidth(), pic.V(), pic.ChromaWidth(),
                           kScreenW, kScreenH);
        return pic;
    }

    std::unique_ptr<StandInReceiver> receiver_;
    bool inited_ = false;
};

}  // namespace

#endif

#if CORVELIN_GROUP(2)
class CoreWholeCast : public CoreCast, public ::testing::WithParamInterface<bool> {};

TEST_P(CoreWholeCast, PicturesAndToneReachTheReceiver) {
    const bool fec = GetParam();
    ReceiverOptions opt;
    opt.fec = fec;
    opt.fecLossPerGroup = fec ? 3 : 0;
    StandInReceiver& rx = StartReceiver(opt);
    CoreEnv::Get().pulse.Play("cast_sink", SinePcm(1000.0, 12000, 44100 * 8));
    ASSERT_EQ(StartNewCast("127.0.0.1", "stand-in"), 0);
    EXPECT_EQ(CorvelinGetVideoCastState(), 1);
    EXPECT_EQ(CorvelinGetAudioCastState(), 1);
    ASSERT_TRUE(rx.WaitForPictures(10, TimeBoundMs(30.0)));
    ASSERT_TRUE(rx.WaitForAudioPackets(150, kWaitMs));
    ASSERT_TRUE(rx.WaitForMessages(EN_MSG_TICK, 1, kWaitMs));

    ReceiverReport r = rx.Report();
    std::vector<uint8_t> ids = NonTickIds(r);
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids[0], EN_MSG_HOSTINFO);
    EXPECT_EQ(ids[1], EN_MSG_VSTART_SHARE);
    EXPECT_EQ(ids[2], EN_MSG_ASTART_SHARE);
    ASSERT_EQ(r.hostInfos.size(), 1u);
    EXPECT_EQ(r.hostInfos[0].fields.iWidth, EncodedW(5, 0));
    EXPECT_EQ(r.hostInfos[0].fields.iHeight, EncodedH(5, 0));
    EXPECT_EQ(r.width, EncodedW(5, 0));
    EXPECT_EQ(r.height, EncodedH(5, 0));
    EXPECT_EQ(r.fec, fec);
    if (fec) {
        EXPECT_GT(r.fecDropped, 0u);
    } else {
        EXPECT_GT(r.rtpPackets, 0u);
    }
    // with FEC the planned losses are rebuilt; only datagrams lost by the loaded loopback
    // itself (sequence gaps) may cost a picture
    if (r.videoSequenceGaps == 0) {
        EXPECT_EQ(r.decodeErrors, 0);
    }
    std::vector<I420Picture> pics = rx.Pictures();
    ASSERT_FALSE(pics.empty());
    EXPECT_GT(PsnrI420(ScreenAsI420(), pics.back()), 30.0);

    std::vector<uint8_t> pcm = rx.Pcm();
    ToneFigures tone = MeasureTone(pcm, pcm.size() / 4 / 2);
    EXPECT_GT(tone.rms, 3000.0);
    EXPECT_NEAR(tone.hz, 1000.0, 50.0);

    EXPECT_EQ(CorvelinStopCast(), 0);
    EXPECT_EQ(CorvelinGetVideoCastState(), 0);
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    ASSERT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
    r = rx.Report();
    ids = NonTickIds(r);
    ASSERT_GE(ids.size(), 5u);
    EXPECT_EQ(ids[ids.size() - 2], EN_MSG_ASTOP_SHARE);
    EXPECT_EQ(ids[ids.size() - 1], EN_MSG_VSTOP_SHARE);
    EXPECT_EQ(g_stCore.iVideoSocket, -1);
    EXPECT_EQ(g_stCore.iAudioSocket, -1);
    EXPECT_LE(g_stCore.stClientSocket.iSocket_, 0);
    ExpectCleanProtocol(r);
    CoreEnv::Get().pulse.WaitPlayers(100);
}

INSTANTIATE_TEST_SUITE_P(Modes, CoreWholeCast, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("Fec") : std::string("Plain");
                         });

TEST_F(CoreCast, ReceiverStopEndsTheCastAndClosesSoonAfter) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    TraceCapture trace;
    auto t0 = std::chrono::steady_clock::now();
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_VSTOP_SHARE));
    ASSERT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
    // the closer, not the 9 s timeout (which would say so in the trace)
    EXPECT_LT(Seconds(t0), TimeBound(6.0));
    EXPECT_FALSE(trace.Has("drop tcp connect"));
    EXPECT_EQ(g_castStopped, 1);
    EXPECT_EQ(CorvelinGetVideoCastState(), 0);
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    ReceiverReport r = rx.Report();
    std::vector<uint8_t> ids = NonTickIds(r);
    EXPECT_EQ(ids.back(), EN_MSG_VSTOP_SHARE);
    EXPECT_EQ(ids[ids.size() - 2], EN_MSG_ASTOP_SHARE);
    EXPECT_TRUE(WaitUntil(
        [] { return g_stCore.iVideoSocket == -1 && g_stCore.iAudioSocket == -1; }, kWaitS));
    ExpectCleanProtocol(r);
}

// A stop or an overflow that comes in the same segment as the greeting reply is handled by the
// connection thread after the start, like any later message: the fresh cast ends, the window
// hears of it on that thread, and no media flows to nobody.
TEST_F(CoreCast, StopArrivingWithTheReplyEndsTheFreshCast) {
    for (uint8_t id : {uint8_t{EN_MSG_VSTOP_SHARE}, uint8_t{EN_MSG_CONNECTION_OVERFLOW}}) {
        SCOPED_TRACE(int{id});
        g_castStopped = 0;
        g_castStoppedElsewhere = 0;
        ReceiverOptions opt;
        opt.fec = true;
        opt.withReply = FramedOneByte(id);
        StandInReceiver& rx = StartReceiver(opt);
        TraceCapture trace;
        EXPECT_EQ(StartNewCast("127.0.0.1", "stand-in"), 0);
        ASSERT_TRUE(WaitForCastStopped());
        EXPECT_EQ(g_castStoppedElsewhere, 0);
        EXPECT_TRUE(WaitUntil([] { return CorvelinGetVideoCastState() == 0; }, kWaitS));
        EXPECT_EQ(CorvelinGetAudioCastState(), 0);
        ASSERT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
        EXPECT_TRUE(WaitUntil(
            [] { return g_stCore.iVideoSocket == -1 && g_stCore.iAudioSocket == -1; }, kWaitS));
        // what was sent before the close may still wait in the receiver's socket
        ASSERT_TRUE(rx.FlushVideo(kWaitMs));
        uint64_t datagrams = rx.Report().videoDatagrams;
        usleep(500000);
        EXPECT_EQ(rx.Report().videoDatagrams, datagrams);
        EXPECT_FALSE(trace.Has("OnFecSliceCallback NULL!"));
        EXPECT_EQ(g_castStopped, 1);
    }
}

// A burst of stops in one read costs one socket closer and tells the window once.
TEST_F(CoreCast, BurstOfStopsStartsOneCloserAndOneNotice) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    const int base = CountThreads();
    ASSERT_GT(base, 0);
    std::atomic<bool> sampling{true};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), CountThreads());
            usleep(500);
        }
    });
    rx.SendRaw(FramedOneByte(EN_MSG_VSTOP_SHARE, 819));  // 4095 bytes: one read of the buffer
    ASSERT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
    usleep(300000);
    sampling = false;
    sampler.join();
    EXPECT_EQ(g_castStopped, 1);
    EXPECT_EQ(g_castStoppedElsewhere, 0);
    EXPECT_LT(peak - base, 10);  // the sampler and the one closer, not a thread per stop
    EXPECT_EQ(rx.Report().CountId(EN_MSG_VSTOP_SHARE), 1);
    EXPECT_TRUE(WaitUntil([] { return g_stCore.iPendingClosers == 0; }, kWaitS));
}

// The receiver's stop starts a delayed closer; a cast started right away must survive it.
TEST_F(CoreCast, DelayedCloserLeavesANewCastAlone) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_VSTOP_SHARE));
    ASSERT_TRUE(WaitForCastStopped());
    // the user picks the receiver again within the closer's 10 ms
    EXPECT_EQ(StartNewCast("127.0.0.1", "again"), 0);
    // once the closer has run (on a loaded machine perhaps well after its 10 ms) and the
    // receiver has taken the new connection, that connection is still open
    ASSERT_TRUE(WaitUntil([] { return g_stCore.iPendingClosers == 0; }, kWaitS));
    ASSERT_TRUE(rx.WaitForConnections(2, kWaitMs));
    EXPECT_EQ(CorvelinGetVideoCastState(), 1);
    EXPECT_GT(g_stCore.iVideoSocket, 0);
    int64_t before = rx.Report().picturesDecoded;
    EXPECT_TRUE(rx.WaitForPictures(before + 3, kWaitMs));
    ReceiverReport r = rx.Report();
    EXPECT_EQ(r.connections, 2);
    EXPECT_TRUE(r.connected);
}

TEST_F(CoreCast, AudioStopStartAndFullScreen) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    ASSERT_EQ(CorvelinGetAudioCastState(), 1);
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_ASTOP_SHARE));
    ASSERT_TRUE(WaitUntil([] { return g_audioStopped == 1; }, kWaitS));
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    EXPECT_TRUE(rx.WaitForMessages(EN_MSG_ASTOP_SHARE, 1, kWaitMs));

    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_ASTART_SHARE));
    ASSERT_TRUE(WaitUntil([] { return g_audioStarted == 1; }, kWaitS));
    EXPECT_EQ(CorvelinGetAudioCastState(), 1);
    EXPECT_TRUE(rx.WaitForMessages(EN_MSG_ASTART_SHARE, 2, kWaitMs));

    // full screen with audio off: the sender answers it and starts the audio once
    EXPECT_EQ(StopAudioCast(), 0);
    TraceCapture trace;
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_FULL_SCREEN));
    ASSERT_TRUE(WaitUntil([] { return g_fullScreen == 1; }, kWaitS));
    EXPECT_TRUE(rx.WaitForMessages(EN_MSG_FULL_SCREEN, 1, kWaitMs));
    EXPECT_TRUE(rx.WaitForMessages(EN_MSG_ASTART_SHARE, 3, kWaitMs));
    EXPECT_EQ(CorvelinGetAudioCastState(), 1);
    EXPECT_TRUE(trace.Has("audio is already casting!"));
    WaitForWhatTheCoreQueued(rx);
    EXPECT_EQ(rx.Report().CountId(EN_MSG_ASTART_SHARE), 3);

    // full screen without video: nothing is sent or started, the window still hears of it
    EXPECT_EQ(StopAllCast(), 0);
    trace.Clear();
    int sent = rx.Report().CountId(EN_MSG_FULL_SCREEN);
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_FULL_SCREEN));
    ASSERT_TRUE(WaitUntil([] { return g_fullScreen == 2; }, kWaitS));
    EXPECT_TRUE(trace.Has("video is not casting\n"));
    EXPECT_TRUE(trace.Has("video is not casting!"));
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    WaitForWhatTheCoreQueued(rx);
    EXPECT_EQ(rx.Report().CountId(EN_MSG_FULL_SCREEN), sent);
    ExpectCleanProtocol(rx.Report());
}

// The media threads stop before the sockets close: none of them sends on a closed (and perhaps
// reused) descriptor.
TEST_F(CoreCast, ConnectionOverflowClosesAndEndsTheCast) {
    ReceiverOptions opt;
    opt.fec = true;
    StandInReceiver& rx = StartReceiver(opt);
    CoreEnv::Get().pulse.Play("cast_sink", SinePcm(700.0, 8000, 44100 * 6));
    ASSERT_TRUE(StartCast(rx));
    ASSERT_TRUE(rx.WaitForAudioPackets(20, kWaitMs));
    TraceCapture trace;
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_CONNECTION_OVERFLOW));
    ASSERT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
    ASSERT_TRUE(WaitUntil([] { return g_castStopped == 1 && g_audioStopped == 1; }, kWaitS));
    EXPECT_EQ(g_castStoppedElsewhere, 0);
    // the recorder had stopped (the window hears of it after that) while the socket was open
    EXPECT_GT(g_videoSocketAtCastStop, 0);
    EXPECT_FALSE(trace.Has("OnFecSliceCallback NULL!"));
    EXPECT_FALSE(trace.Has("send audio stream to server failed"));
    EXPECT_EQ(CorvelinGetVideoCastState(), 0);
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    // the media sockets close right after the control connection
    EXPECT_TRUE(WaitUntil(
        [] { return g_stCore.iVideoSocket == -1 && g_stCore.iAudioSocket == -1; }, kWaitS));
    // no stop message: the connection was already gone
    EXPECT_EQ(rx.Report().CountId(EN_MSG_VSTOP_SHARE), 0);
    CoreEnv::Get().pulse.WaitPlayers(100);
}

TEST_F(CoreCast, EncoderResetChangesThePictureOnlyWhenValid) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    TraceCapture trace;
    struct Bad {
        EncoderResetFields f;
        int errors;
    };
    const Bad bad[] = {
        {{3, 30, 60, 54, 6144}, 2},  // resolution and rate-control type
        {{7, 30, 60, 56, 0}, 1},     // no rate-control value
        {{7, 30, 60, 56, -5}, 1},
    };
    for (const Bad& b : bad) {
        trace.Clear();
        rx.SendMessage(StandInReceiver::EncoderReset(b.f));
        ASSERT_TRUE(WaitUntil([&] { return trace.Count("encode parameter error!") >= b.errors; },
                              kWaitS));
        WaitForTheCoresHold();  // a message's lines come in one hold
        EXPECT_EQ(trace.Count("encode parameter error!"), b.errors);
    }
    // a message too short for the five numbers
    trace.Clear();
    std::vector<uint8_t> shortMsg = StandInReceiver::EncoderReset({7, 30, 60, 56, 6144});
    shortMsg.resize(20);
    rx.SendMessage(shortMsg);
    ASSERT_TRUE(trace.WaitFor("encode parameter error!", kWaitMs));
    // the same values again: nothing to do
    trace.Clear();
    rx.SendMessage(StandInReceiver::EncoderReset({5, 90, 60, 56, 6144}));
    ASSERT_TRUE(trace.WaitFor("video encoder do not need to reset!", kWaitMs));
    EXPECT_EQ(rx.Report().hostInfos.size(), 1u);

    rx.SendMessage(StandInReceiver::EncoderReset({7, 25, 50, 55, 26}));
    ASSERT_TRUE(rx.WaitForHostInfos(2, kWaitMs));
    ASSERT_TRUE(trace.WaitFor("reset encoder success", kWaitMs));
    EXPECT_TRUE(trace.HasFrom("Corvelin.cpp", "dealEncoderResetMsg", "reset encoder success\n"));
    ReceiverReport r = rx.Report();
    EXPECT_EQ(r.hostInfos[1].fields.iWidth, EncodedW(7, 0));
    EXPECT_EQ(r.hostInfos[1].fields.iHeight, EncodedH(7, 0));
    EXPECT_NE(EncodedW(7, 0), EncodedW(5, 0));
    EXPECT_TRUE(rx.WaitUntil(
        [](const ReceiverReport& rep) {
            return rep.width == EncodedW(7, 0) && rep.height == EncodedH(7, 0);
        },
        kWaitMs));
    EXPECT_EQ(g_stCore.iFrameRate, 25);
    EXPECT_EQ(g_stCore.iRCType, 55);
    ExpectCleanProtocol(rx.Report());
}

TEST_F(CoreCast, PinRequestAndRecastCarryThePin) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    rx.SendMessage({EN_MSG_NEED_INPUT_CODE, 1, 2, 3});
    ASSERT_TRUE(WaitUntil([] { return g_needCode == 1; }, kWaitS));
    {
        std::lock_guard<std::mutex> l(g_codeMutex);
        EXPECT_EQ(g_codeMessage, (std::vector<uint8_t>{EN_MSG_NEED_INPUT_CODE, 1, 2, 3}));
    }
    // what the window does: set the PIN, cast again while the first cast still runs
    ASSERT_EQ(CorvelinSetPinCode("123456"), 0);
    ASSERT_EQ(StartNewCast("127.0.0.1", "stand-in"), 0);
    ASSERT_TRUE(rx.WaitForHostInfos(2, kWaitMs));
    ReceiverReport r = rx.Report();
    EXPECT_EQ(r.hostInfos[0].fields.szPin[0], 0);
    EXPECT_EQ(0, memcmp(r.hostInfos[1].fields.szPin, "1234", 4));
    EXPECT_EQ(r.hostInfos[1].connection, 2);
    // the first connection heard the stop of its cast before it closed
    std::vector<uint8_t> first;
    for (const auto& m : r.messages) {
        if (m.connection == 1 && m.Id() != EN_MSG_TICK) first.push_back(m.Id());
    }
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[first.size() - 2], EN_MSG_ASTOP_SHARE);
    EXPECT_EQ(first.back(), EN_MSG_VSTOP_SHARE);

    // the user's stop clears it
    EXPECT_EQ(CorvelinStopCast(), 0);
    ASSERT_EQ(StartNewCast("127.0.0.1", "stand-in"), 0);
    ASSERT_TRUE(rx.WaitForHostInfos(3, kWaitMs));
    EXPECT_EQ(0, memcmp(rx.Report().hostInfos[2].fields.szPin, "\0\0\0\0", 4));

    // a PIN from the last cast is not carried to the next receiver the user picks
    ASSERT_EQ(CorvelinSetPinCode("12"), 0);
    ASSERT_EQ(StartNewCast("127.0.0.1", "stand-in"), 0);
    ASSERT_EQ(StartNewCast("127.0.0.1", "stand-in"), 0);
    ASSERT_TRUE(rx.WaitForHostInfos(5, kWaitMs));
    r = rx.Report();
    EXPECT_EQ(0, memcmp(r.hostInfos[3].fields.szPin, "12\0\0", 4));
    EXPECT_EQ(0, memcmp(r.hostInfos[4].fields.szPin, "\0\0\0\0", 4));
    ExpectCleanProtocol(r);
}

TEST_F(CoreCast, OtherMessagesOnlyTrace) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    TraceCapture trace;
    rx.SendMessage(StandInReceiver::OneByte(0x07));
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_QUIT));
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_HOSTINFO));
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_FORCE_IFRAME));
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_VSTART_SHARE));
    ASSERT_TRUE(trace.WaitFor("receive msg EN_MSG_VSTART_SHARE", kWaitMs));
    EXPECT_TRUE(trace.Has("receive msg \n"));
    EXPECT_TRUE(trace.Has("unknown message: 7\n"));
    EXPECT_TRUE(trace.Has("receive msg EN_MSG_QUIT"));
    EXPECT_TRUE(trace.Has("unknown message: 17\n"));
    EXPECT_TRUE(trace.Has("unknown message: 30\n"));
    EXPECT_TRUE(trace.Has("receive msg EN_MSG_FORCE_IFRAME"));
    EXPECT_EQ(trace.Count("unknown message"), 3);
    EXPECT_EQ(CorvelinGetVideoCastState(), 1);
    EXPECT_EQ(g_castStopped + g_audioStopped + g_fullScreen + g_needCode, 0);

    // a start without a name is refused, but only after it stopped the running cast
    EXPECT_EQ(StartNewCast("127.0.0.1", nullptr), -1);
    EXPECT_EQ(CorvelinGetVideoCastState(), 0);
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    EXPECT_EQ(g_stCore.iVideoSocket, -1);
    EXPECT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
    EXPECT_EQ(rx.Report().CountId(EN_MSG_VSTOP_SHARE), 1);
}

// A capture left running without video is stopped by the next stop; the PIN stays.
TEST_F(CoreCast, StopEndsAudioWithoutVideo) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    ASSERT_EQ(CorvelinGetAudioCastState(), 1);
    ASSERT_EQ(CorvelinSetPinCode("4321"), 0);
    {
        pthread_mutex_lock(&g_stCore.channelMutex);
        pthread_mutex_lock(&g_stCore.videoMutex);
        VidRecord_Stop(g_stCore.pVidRecord);
        VidRecord_Destroy(g_stCore.pVidRecord);
        g_stCore.pVidRecord = nullptr;
        g_stCore.iVideoCasting = 0;
        pthread_mutex_unlock(&g_stCore.videoMutex);
        pthread_mutex_unlock(&g_stCore.channelMutex);
    }
    EXPECT_EQ(StopAllCast(), 0);
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    EXPECT_EQ(g_stCore.pAudCapture, nullptr);
    EXPECT_EQ(0, memcmp(g_stCore.szPinCode, "4321", 4));
}

// A lost-link flag raised on an earlier connection never drops the cast of a later one; a
// flag of the current connection drops it on the next pass.
TEST_F(CoreCast, LinkLostFlagBelongsToItsConnection) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    pthread_mutex_lock(&g_stCore.channelMutex);
    g_stCore.uiLinkLostGen = g_stCore.uiConnGen - 1;
    g_stCore.iLinkLost = 1;
    pthread_mutex_unlock(&g_stCore.channelMutex);
    EXPECT_TRUE(WaitUntil([] { return g_stCore.iLinkLost == 0; }, kWaitS));
    WaitForTheCoresHold();  // a drop would have happened in the hold that took the flag
    EXPECT_EQ(CorvelinGetVideoCastState(), 1);
    EXPECT_EQ(g_castStopped, 0);

    pthread_mutex_lock(&g_stCore.channelMutex);
    OnReceiverLost(&g_stCore.stClientSocket);
    pthread_mutex_unlock(&g_stCore.channelMutex);
    EXPECT_TRUE(WaitUntil([] { return g_castStopped == 1 && g_audioStopped == 1; }, kWaitS));
    EXPECT_EQ(CorvelinGetVideoCastState(), 0);
    // the drop sends nothing and leaves the connection to the timeout
    EXPECT_EQ(rx.Report().CountId(EN_MSG_VSTOP_SHARE), 0);
    EXPECT_EQ(rx.Report().peerCloses, 0);
}

// "010" is ten, not eight (as inet_addr would read it), for the connection and both streams.
TEST_F(CoreCast, AddressWithLeadingZerosIsDecimal) {
    ReceiverOptions opt;
    opt.bindAddress = "127.0.0.10";
    StandInReceiver& rx = StartReceiver(opt);
    CoreEnv::Get().pulse.Play("cast_sink", SinePcm(440.0, 8000, 44100 * 3));
    const std::string longName(100, 'n');
    ASSERT_EQ(StartNewCast("127.000.000.010", longName.c_str()), 0);
    EXPECT_STREQ(g_stCore.szServerIp, "127.000.000.010");
    EXPECT_EQ(std::string(g_stCore.szServerName), longName.substr(0, 63));
    EXPECT_TRUE(rx.WaitForPictures(2, kWaitMs));
    EXPECT_TRUE(rx.WaitForAudioPackets(10, kWaitMs));
    CoreEnv::Get().pulse.WaitPlayers(100);
}

// A restart for a new capture ratio that cannot reopen the recorder ends the cast as a start
// whose video failed: the receiver hears the stop and loses the connection, the window hears
// of it from the connection thread.
TEST_F(CoreCast, FailedRestartClearsTheCastAndStopsAudio) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    ASSERT_EQ(CorvelinGetAudioCastState(), 1);
    TraceCapture trace;
    {
        ScopedDisplayEnv noX(nullptr);
        CorvelinSetViewScale(CorvelinGetViewScale() == 1 ? 2 : 1);
    }
    EXPECT_TRUE(
        trace.HasFrom("Corvelin.cpp", "restartVidEncode", "Failed to open video recorder!\n"));
    EXPECT_EQ(CorvelinGetVideoCastState(), 0);
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    EXPECT_EQ(g_stCore.pAudCapture, nullptr);
    EXPECT_TRUE(rx.WaitForMessages(EN_MSG_ASTOP_SHARE, 1, kWaitMs));
    ASSERT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
    std::vector<uint8_t> ids = NonTickIds(rx.Report());
    EXPECT_EQ(ids.back(), EN_MSG_VSTOP_SHARE);
    EXPECT_EQ(g_stCore.iVideoSocket, -1);
    ASSERT_TRUE(WaitForCastStopped());
    EXPECT_TRUE(WaitUntil([] { return g_audioStopped == 1; }, kWaitS));
    EXPECT_EQ(g_castStoppedElsewhere, 0);
    // the next start is not refused with "video is sharing"
    EXPECT_EQ(StartNewCast("127.0.0.1", "stand-in"), 0);
    CorvelinSetViewScale(0);
}

// Shutdown right after the receiver's stop waits for the pending socket closer.
TEST_F(CoreCast, DeinitWaitsForThePendingCloser) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_VSTOP_SHARE));
    ASSERT_TRUE(WaitForCastStopped());
    DeinitCore();
    EXPECT_EQ(g_stCore.iPendingClosers, 0);
    EXPECT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
}

TEST_F(CoreCast, DeinitStopsARunningCast) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx));
    DeinitCore();
    ASSERT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
    std::vector<uint8_t> ids = NonTickIds(rx.Report());
    EXPECT_EQ(ids[ids.size() - 2], EN_MSG_ASTOP_SHARE);
    EXPECT_EQ(ids.back(), EN_MSG_VSTOP_SHARE);
}
#endif

#if CORVELIN_GROUP(3)
// ---- Keep-alive, receiver timeout, reset connections, greeting failures, start-up without
// X or PulseAudio ----

// A receiver gone from the network: its datagrams wait in the neighbour queue (inside this
// test's namespace) and fill a small send buffer. The media threads lose them instead of
// waiting, so a stop that joins those threads never hangs behind a send.
TEST(CoreMediaSend, VanishedReceiverNeverHoldsTheMediaThreads) {
    // a veth whose other end stays down: nobody answers for 10.98.0.2
    ASSERT_EQ(system("ip link add plxc0 type veth peer name plxc1 && "
                     "ip addr add 10.98.0.1/24 dev plxc0 && ip link set plxc0 up"),
              0);
    int fd = createUdpSocket();
    ASSERT_GT(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    uint32_t addr = 0;
    ASSERT_EQ(ParseServerIp("10.98.0.2", &addr), 0);
    g_stCore.uiServerAddr = addr;
    g_stCore.iFecEnable = 0;
    g_stCore.iVideoSocket = fd;
    g_stCore.iAudioSocket = fd;
    g_stCore.usVideoPort = 40000;
    g_stCore.usAudioPort = 39999;
    g_stCore.iWaitSps = 0;
    g_stCore.iAudioCasting = 1;
    std::atomic<bool> done{false};
    std::thread media([&] {
        std::vector<std::vector<uint8_t>> pic = {Unit(5, 1400), Unit(5, 1400), Unit(5, 1400)};
        for (int i = 0; i < 4; ++i) SendPicture(pic);
        std::vector<uint8_t> chunk(1920, 1);
        for (int i = 0; i < 8; ++i) AudCaptureCb(chunk.data(), 1920);
        done = true;
    });
    // a waiting send would sit until the neighbour lookup fails, about 3 s per buffer-full
    // (about a minute for all of these), where a send that never waits takes moments
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }, TimeBound(2.0)));
    media.join();
    g_stCore.iVideoSocket = -1;
    g_stCore.iAudioSocket = -1;
    g_stCore.iAudioCasting = 0;
    close(fd);
    system("ip link del plxc0");
}

TEST_F(CoreCast, KeepAliveEveryTwoSecondsAndTicksKeepTheCast) {
    ReceiverOptions opt;
    opt.tickIntervalMs = 3000;
    StandInReceiver& rx = StartReceiver(opt);
    ASSERT_TRUE(StartCast(rx, 1));
    // seven keep-alives, the first at the start: 12 s on the clock, past the 8 s of silence
    // that would have dropped a receiver whose keep-alives were not heard
    ASSERT_TRUE(rx.WaitForMessages(EN_MSG_TICK, 7, TimeBoundMs(30.0)));
    EXPECT_EQ(CorvelinGetVideoCastState(), 1);
    EXPECT_EQ(g_castStopped, 0);
    std::vector<ControlRecord> ticks = rx.Report().MessagesWithId(EN_MSG_TICK);
    for (size_t i = 1; i < ticks.size(); ++i) {
        double gap = ticks[i].at - ticks[i - 1].at;
        // whole seconds of the clock: 2 s apart, give or take one, plus a loaded pass and
        // the receiver's own delay in reading (the lower bound tells them from a keep-alive
        // per pass)
        EXPECT_GE(gap, 0.6) << i;
        EXPECT_LE(gap, TimeBound(4.5)) << i;
    }
}

TEST_F(CoreCast, SilentReceiverIsDroppedAfterAboutNineSeconds) {
    ReceiverOptions opt;
    opt.tickIntervalMs = 0;
    StandInReceiver& rx = StartReceiver(opt);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(StartCast(rx, 1));
    // other messages do not keep it alive
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_FORCE_IFRAME), 3000);
    ASSERT_TRUE(WaitUntil([] { return g_castStopped == 1; }, kWaitS));
    double sec = Seconds(t0);
    // the silence of 8 whole seconds on the clock (t0 came before the start)
    EXPECT_GT(sec, 7.5);
    EXPECT_LT(sec, TimeBound(16.0));
    EXPECT_EQ(g_audioStopped, 1);
    ASSERT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
    EXPECT_EQ(rx.Report().CountId(EN_MSG_VSTOP_SHARE), 0);
    // the control connection closes first, the media sockets right after it
    EXPECT_TRUE(WaitUntil(
        [] { return g_stCore.iVideoSocket == -1 && g_stCore.iAudioSocket == -1; }, kWaitS));
}

// A sound server that accepts and never answers costs the start its 2 s device query, not
// libpulse's 30 s; full-screen requests that hold the connection thread for several such
// queries do not turn the receiver's waiting keep-alives into silence.
TEST_F(CoreCast, HangingSoundServerNeitherHoldsTheStartNorDropsTheReceiver) {
    StandInReceiver& rx = StartReceiver();
    PulseFixture& pulse = CoreEnv::Get().pulse;
    ASSERT_TRUE(pulse.FreezeServer());
    PulseThawAtEnd thaw{pulse};
    TraceCapture trace;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(StartNewCast("127.0.0.1", "stand-in"), 0);
    // about 3 s (the 2 s device query); the library's own wait would be 30 s
    EXPECT_LT(Seconds(t0), TimeBound(8.0));
    EXPECT_EQ(CorvelinGetVideoCastState(), 1);
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    EXPECT_TRUE(trace.Has("failed to get pulse audio default device!"));
    ASSERT_TRUE(rx.WaitForPictures(1, kWaitMs));
    // three requests in one read are carried out as one, which asks the server twice: the
    // connection thread is held for about 4 s, not 12, while the receiver's keep-alives wait
    const int answers = rx.Report().CountId(EN_MSG_FULL_SCREEN);
    rx.SendRaw(FramedOneByte(EN_MSG_FULL_SCREEN, 3));
    ASSERT_TRUE(WaitUntil([] { return g_fullScreen >= 1; }, TimeBound(20.0)));
    // the passes after the hold test for silence
    int ticks = rx.Report().CountId(EN_MSG_TICK);
    ASSERT_TRUE(rx.WaitForMessages(EN_MSG_TICK, ticks + 2, kWaitMs));
    EXPECT_EQ(g_fullScreen, 1);
    EXPECT_EQ(rx.Report().CountId(EN_MSG_FULL_SCREEN), answers + 1);
    EXPECT_EQ(g_castStopped, 0);
    EXPECT_EQ(CorvelinGetVideoCastState(), 1);
    int64_t pictures = rx.Report().picturesDecoded;
    EXPECT_TRUE(rx.WaitForPictures(pictures + 3, kWaitMs));
}

TEST_F(CoreCast, ResetConnectionDropsOnTheNextPass) {
    RawReceiver rx;
    ASSERT_TRUE(rx.Start());
    ASSERT_EQ(StartNewCast("127.0.0.1", "resetting"), 0);
    usleep(1500000);  // host information, start messages and pictures arrive meanwhile
    TraceCapture trace;
    rx.Close(true);
    auto t0 = std::chrono::steady_clock::now();
    // the process survives the reset (no SIGPIPE) and the cast ends well before the timeout
    ASSERT_TRUE(WaitUntil([] { return g_castStopped == 1; }, kWaitS));
    // the next keep-alive (2 s), not the timeout (7.5 s more, and said in the trace)
    EXPECT_LT(Seconds(t0), TimeBound(6.0));
    EXPECT_FALSE(trace.Has("drop tcp connect"));
    EXPECT_EQ(g_audioStopped, 1);
    EXPECT_EQ(CorvelinGetVideoCastState(), 0);
}

TEST_F(CoreCast, GreetingFailuresAndRepeats) {
    {
        ReceiverOptions opt;
        opt.preReplies = {{EN_MSG_TICK}};
        StandInReceiver& rx = StartReceiver(opt);
        ASSERT_EQ(StartNewCast("127.0.0.1", "repeat"), 0);
        EXPECT_EQ(rx.Report().greetings, 2);
        EXPECT_TRUE(rx.WaitForPictures(1, kWaitMs));
        EXPECT_EQ(CorvelinStopCast(), 0);
    }
    {
        ReceiverOptions opt;
        opt.answerGreeting = false;
        StandInReceiver& rx = StartReceiver(opt);
        TraceCapture trace;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(StartNewCast("127.0.0.1", "mute"), ERR_CONNECT_FAILED);
        double sec = Seconds(t0);
        // the reply's wait of 1 s, within the greeting's budget of 3 s
        EXPECT_GT(sec, 0.9);
        EXPECT_LT(sec, TimeBound(8.0));
        EXPECT_TRUE(trace.Has("greeting to server failed"));
        EXPECT_TRUE(trace.Has("connect to server failed"));
        EXPECT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
        EXPECT_STREQ(g_stCore.szServerIp, "127.0.0.1");
    }
    receiver_->Stop();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(StartNewCast("127.0.0.1", "nobody"), ERR_CONNECT_FAILED);
    EXPECT_LT(Seconds(t0), TimeBound(6.0));  // a refused connect: no wait of its own
    EXPECT_EQ(StartNewCast("127.0.0.256", "bad"), ERR_CONNECT_FAILED);
    EXPECT_EQ(StartNewCast(nullptr, "x"), -1);
    EXPECT_EQ(StartNewCast("127.0.0.1", nullptr), -1);
    EXPECT_EQ(CorvelinGetVideoCastState(), 0);
}

TEST_F(CoreCast, StartUpWithoutXAnnouncesFullHdAndStartsNothing) {
    DeinitCore();
    {
        ScopedDisplayEnv noX(nullptr);
        TraceCapture trace;
        InitCore();
        const std::string noScreen = "XcbCapture_GetResolution failed\n";
        EXPECT_TRUE(trace.HasFrom("Corvelin.cpp", "CorvelinInit", noScreen));
        StandInReceiver& rx = StartReceiver();
        // the recorder cannot grab a screen: the start is undone and reported
        EXPECT_EQ(StartNewCast("127.0.0.1", "no-x"), -1);
        EXPECT_TRUE(trace.HasFrom("Corvelin.cpp", "StartNewCast", noScreen));
        EXPECT_TRUE(
            trace.HasFrom("Corvelin.cpp", "StartNewCast", "Failed to open video recorder!\n"));
        ASSERT_TRUE(rx.WaitForHostInfos(1, kWaitMs));
        ReceiverReport r = rx.Report();
        EXPECT_EQ(r.hostInfos[0].fields.iWidth, 1920);
        EXPECT_EQ(r.hostInfos[0].fields.iHeight, 1080);
        EXPECT_TRUE(rx.WaitForPeerCloses(1, kWaitMs));
        std::vector<uint8_t> ids = NonTickIds(rx.Report());
        EXPECT_EQ(ids, (std::vector<uint8_t>{EN_MSG_HOSTINFO, EN_MSG_VSTART_SHARE,
                                             EN_MSG_VSTOP_SHARE}));
        EXPECT_EQ(CorvelinGetVideoCastState(), 0);
        EXPECT_EQ(CorvelinGetAudioCastState(), 0);
        DeinitCore();
    }
}

// Every start draws other RTP identities, even when the process never seeded random().
TEST_F(CoreCast, StartUpDrawsFreshRtpIdentities) {
    DeinitCore();
    srandom(1);  // the state random() has when nobody seeds it
    random();
    const uint32_t unseededVideoSsrc = static_cast<uint32_t>(random());
    random();
    const uint32_t unseededAudioSsrc = static_cast<uint32_t>(random());
    srandom(1);
    InitCore();
    EXPECT_FALSE(g_stCore.uiVideoSsrc == unseededVideoSsrc && g_stCore.uiAudioSsrc == unseededAudioSsrc);
    DeinitCore();
}

// A start removes the temporary files that the user's killed saves left, and nothing else.
TEST_F(CoreCast, StartUpRemovesTheUsersLeftoverTemporaryFiles) {
    DeinitCore();
    const std::string dir = CoreEnv::Get().binDir + "/";
    const std::vector<std::string> leftovers = {"plorimax.conf.tmp.0123456789abcdef",
                                                "hostname.info.tmp.fedcba9876543210"};
    std::vector<std::string> kept = {"plorimax.conf.tmp.1234.0", "Corvelin.lock.tmp.0123456789abcdef",
                                     "hostname.info.tmp.1111111111111111"};
    for (const std::string& n : leftovers) std::ofstream(dir + n) << "x";
    for (const std::string& n : kept) std::ofstream(dir + n) << "x";
    // another user's file of the pattern is not ours to remove
    if (geteuid() != 0 || chown((dir + kept.back()).c_str(), 4001, 4001) != 0) {
        unlink((dir + kept.back()).c_str());
        kept.pop_back();
    }
    InitCore();
    for (const std::string& n : leftovers) EXPECT_NE(access((dir + n).c_str(), F_OK), 0) << n;
    for (const std::string& n : kept) {
        EXPECT_EQ(access((dir + n).c_str(), F_OK), 0) << n;
        unlink((dir + n).c_str());
    }
    DeinitCore();
}

TEST_F(CoreCast, StartUpWithoutPulseAudioCastsVideoOnly) {
    DeinitCore();
    const char* old = getenv("PULSE_SERVER");
    std::string saved = old ? old : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    InitCore();
    EXPECT_EQ(g_stCore.pszAudioDevice, nullptr);
    StandInReceiver& rx = StartReceiver();
    EXPECT_EQ(StartNewCast("127.0.0.1", "no-pulse"), 0);
    EXPECT_TRUE(rx.WaitForPictures(2, kWaitMs));
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    EXPECT_EQ(rx.Report().CountId(EN_MSG_ASTART_SHARE), 0);
    EXPECT_EQ(StartAudioCast(), -1);
    DeinitCore();
    if (old) {
        setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
}
#endif

#if CORVELIN_GROUP(4)
// ---- Start/stop/reset/audio cycles from two threads while the receiver sends messages ----

namespace {

#if PLX_SANITIZED_BUILD
const int kCycles = 60;
#else
const int kCycles = 300;
#endif

}  // namespace

TEST_F(CoreCast, StartStopCyclesFromTwoThreads) {
    ReceiverOptions opt;
    opt.tickIntervalMs = 500;
    opt.keepPictures = 0;
    // the core at rest: its connection thread has run, and the trace's flusher (started with
    // the first line) is there; the receiver's threads come and go with it
    TRACE("start and stop cycles begin\n");
    ASSERT_TRUE(WaitUntil(
        [] {
            return CountThreadsNamed("tcp connection") == 1 &&
                   CountThreadsNamed("trace counts") == 1;
        },
        kWaitS));
    const int fdsBefore = CountOpenFds();
    const int threadsBefore = CountThreads();
    StandInReceiver& rx = StartReceiver(opt);

    std::atomic<bool> done{false};
    std::atomic<int> cycles{0};
    std::atomic<int> progress{0};
    std::thread watchdog([&] {
        int last = -1;
        auto lastChange = std::chrono::steady_clock::now();
        while (!done) {
            usleep(100000);
            if (progress != last) {
                last = progress;
                lastChange = std::chrono::steady_clock::now();
            } else if (Seconds(lastChange) > TimeBound(60.0)) {
                fprintf(stderr, "deadlock: no progress for 60 s after %d cycles\n", cycles.load());
                abort();
            }
        }
    });
    std::thread second([&] {
        int i = 0;
        while (!done) {
            switch (i++ % 5) {
                case 0: CorvelinStartAudioCast(); break;
                case 1: CorvelinStopAudioCast(); break;
                case 2: CorvelinSetEncMode(i % 2 ? EN_RC_CRF : EN_RC_ABR); break;
                case 3: CorvelinSingleScreen(); break;
                case 4: CorvelinSetPinCode("9999"); break;
            }
            progress++;
            usleep(3000);
        }
    });
    const EncoderResetFields resets[] = {{5, 30, 60, 56, 6144}, {6, 20, 40, 57, 23},
                                         {4, 30, 60, 55, 26}};
    for (int i = 0; i < kCycles; ++i) {
        int r = StartNewCast("127.0.0.1", "stress");
        EXPECT_TRUE(r == 0 || r == ERR_CONNECT_FAILED) << r;
        switch (i % 6) {
            case 0: rx.SendMessage(StandInReceiver::OneByte(EN_MSG_ASTOP_SHARE)); break;
            case 1: rx.SendMessage(StandInReceiver::OneByte(EN_MSG_ASTART_SHARE)); break;
            case 2: rx.SendMessage(StandInReceiver::EncoderReset(resets[i % 3])); break;
            case 3: rx.SendMessage(StandInReceiver::OneByte(EN_MSG_FULL_SCREEN)); break;
            case 4: rx.SendMessage(StandInReceiver::OneByte(EN_MSG_VSTOP_SHARE)); break;
            case 5: rx.SendMessage(StandInReceiver::OneByte(EN_MSG_CONNECTION_OVERFLOW)); break;
        }
        usleep(static_cast<useconds_t>((i * 7919) % 40) * 1000);
        if (i % 3 == 0) CorvelinSetViewScale(i % 4);
        if (i % 2 == 0) {
            CorvelinStopCast();
        } else {
            StopAllCast();
        }
        cycles++;
        progress++;
    }
    done = true;
    second.join();
    watchdog.join();
    CorvelinStopCast();
    rx.Stop();
    // the closers and the media threads are gone once the cast has stopped
    EXPECT_TRUE(WaitUntil([&] { return CountThreads() == threadsBefore; }, kWaitS))
        << CountThreads() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(WaitUntil([&] { return CountOpenFds() == fdsBefore; }, kWaitS))
        << CountOpenFds() << " descriptors, " << fdsBefore << " before";
    EXPECT_EQ(CorvelinGetVideoCastState(), 0);
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    EXPECT_EQ(cycles, kCycles);
}
#endif

#if CORVELIN_GROUP(5)
// ---- A receiver that floods messages: the window's calls get through, the trace stays small ----

namespace {

struct FloodKind {
    const char* name;
    std::vector<std::vector<uint8_t>> payloads;
    int (*handled)(const ReceiverReport&);  // how many the core has acted on so far
};

std::vector<uint8_t> Reset(const EncoderResetFields& f) {
    return StandInReceiver::EncoderReset(f);
}
int AudioStarts(const ReceiverReport&) { return g_audioStarted; }
int AudioStops(const ReceiverReport&) { return g_audioStopped; }
int AudioStartsAndStops(const ReceiverReport&) { return g_audioStarted + g_audioStopped; }
int FullScreens(const ReceiverReport&) { return g_fullScreen; }
// a run of resets that waits is applied as its last one: each one read counts
std::atomic<int> g_resetsRead{0};
// every message but a keep-alive is traced as it is read
std::atomic<int> g_messagesRead{0};
void CountReads(const char* line, void*) {
    if (strstr(line, "iResolution:")) g_resetsRead++;
    if (strstr(line, "receive msg ")) g_messagesRead++;
}
int ResetsRead(const ReceiverReport&) { return g_resetsRead; }
int PinRequests(const ReceiverReport&) { return g_needCode; }

const FloodKind kFloods[] = {
    {"AudioStart", {{EN_MSG_ASTART_SHARE}}, AudioStarts},
    {"AudioStop", {{EN_MSG_ASTOP_SHARE}}, AudioStops},
    {"AudioStartStop", {{EN_MSG_ASTART_SHARE}, {EN_MSG_ASTOP_SHARE}}, AudioStartsAndStops},
    {"FullScreen", {{EN_MSG_FULL_SCREEN}}, FullScreens},
    // two settings in turn: every message is a real reset
    {"EncoderReset", {Reset({6, 30, 60, 56, 6144}), Reset({7, 25, 60, 56, 6144})}, ResetsRead},
    {"PinRequest", {{EN_MSG_NEED_INPUT_CODE, 1, 2, 3}}, PinRequests},
};
void PrintTo(const FloodKind& f, std::ostream* os) { *os << f.name; }

}  // namespace

// An audio start while the sound runs asks the sound server nothing (a frozen one would hold
// the call for seconds), whether the window or the receiver asks.
TEST_F(CoreCast, AudioStartWhileSoundRunsAsksNoSoundServer) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx, 1));
    ASSERT_EQ(CorvelinGetAudioCastState(), 1);
    PulseFixture& pulse = CoreEnv::Get().pulse;
    ASSERT_TRUE(pulse.FreezeServer());
    PulseThawAtEnd thaw{pulse};
    TraceCapture trace;
    EXPECT_EQ(CorvelinStartAudioCast(), -1);
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_ASTART_SHARE));
    ASSERT_TRUE(WaitUntil([] { return g_audioStarted == 1; }, kWaitS));
    EXPECT_EQ(trace.Count("audio is already casting!"), 2);
    EXPECT_FALSE(trace.Has("pulse audio default device"));
    EXPECT_EQ(CorvelinGetAudioCastState(), 1);
}

// A receiver that keeps the core tracing for 15 s with lines that keep changing (more texts
// than a memory of recent lines holds, and every message id but the two that end the
// connection): the output grows by at most about 50 kB a second, however much the core traces.
TEST_F(CoreCast, FloodOfChangingLinesKeepsTheOutputSmall) {
    // lines and bytes that the trace hook saw (all of them, left out or not)
    struct HookedTrace {
        std::atomic<long> lines{0}, bytes{0};
        static void Count(const char* text, void* ctx) {
            auto* self = static_cast<HookedTrace*>(ctx);
            self->lines++;
            self->bytes += static_cast<long>(strlen(text));
        }
    };
    struct Kind {
        const char* name;
        std::vector<std::vector<uint8_t>> payloads;
    };
    std::vector<Kind> kinds = {{"32 unknown ids", {}}, {"encoder resets, 32 values", {}},
                               {"ids 0..255, three shapes", {}}};
    for (int id = 0x70; id < 0x90; ++id) kinds[0].payloads.push_back({static_cast<uint8_t>(id)});
    kinds[1].payloads = StandInReceiver::ChangingEncoderResets(32);
    for (int id = 0; id < 256; ++id) {
        // a stop and an overflow end the connection, and with it the flood
        if (id == EN_MSG_VSTOP_SHARE || id == EN_MSG_CONNECTION_OVERFLOW) continue;
        std::vector<uint8_t> p(1, static_cast<uint8_t>(id));
        kinds[2].payloads.push_back(p);
        for (int k = 1; k < ENCODER_RESET_MSG_LEN; ++k) p.push_back(static_cast<uint8_t>(id * 31 + k * 7));
        kinds[2].payloads.push_back(p);
        p.resize(300, static_cast<uint8_t>(id));
        kinds[2].payloads.push_back(p);
    }
    const double kFloodS = 15, kSettleS = 1.5;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ReceiverOptions opt;
        opt.keepPictures = 0;
        StandInReceiver& rx = StartReceiver(opt);
        ASSERT_TRUE(StartCast(rx, 1));
        HookedTrace hooked;
        TraceSetHook(HookedTrace::Count, &hooked);
        StdoutFile out;
        const auto t0 = std::chrono::steady_clock::now();
        rx.Flood(kind.payloads, static_cast<int>(kFloodS * 1000));
        while (Seconds(t0) < kFloodS + kSettleS) usleep(100000);
        const long bytes = out.Restore();
        const double seconds = Seconds(t0);
        TraceSetHook(nullptr, nullptr);
        EXPECT_EQ(CorvelinStopCast(), 0);
        const double rate = bytes / seconds / 1000, traced = hooked.bytes / seconds / 1000;
        printf("%s: %.1f kB/s written, %.1f kB/s traced (%ld lines)\n", kind.name, rate, traced,
               hooked.lines.load());
        EXPECT_GT(rx.Report().floodMessages, 1000u);
        EXPECT_GT(hooked.lines, 100);  // the core traced the flood
        EXPECT_LT(rate, 60.0) << "kB/s written";
    }
}

class CoreFlood : public CoreCast, public ::testing::WithParamInterface<FloodKind> {};

// During a flood the window stops and starts the cast four times, 1.5 s apart: each stop and
// start returns within a second, every cast it stops was running (the flood did not cost the
// receiver), and the trace stays under 100 kB a second.
TEST_P(CoreFlood, StopAndStartReturnWithinASecondAndTheTraceStaysSmall) {
    const FloodKind& kind = GetParam();
    const int kCycles = 4;
    ReceiverOptions opt;
    opt.keepPictures = 0;
    StandInReceiver& rx = StartReceiver(opt);
    ASSERT_TRUE(StartCast(rx, 1));
    TraceSetHook(CountReads, nullptr);
    const int before = kind.handled(rx.Report());
    StdoutFile out;
    const auto t0 = std::chrono::steady_clock::now();
    rx.Flood(kind.payloads, 3600000);  // until the cycles are over
    std::vector<double> stops, starts, getters;
    std::vector<int> reads;
    int casting = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const int readBefore = g_messagesRead;
        usleep(1500000);
        reads.push_back(g_messagesRead - readBefore);
        auto g = std::chrono::steady_clock::now();
        casting += CorvelinGetVideoCastState();
        CorvelinGetAudioCastState();
        CorvelinGetViewScale();
        CorvelinGetEncMode();
        getters.push_back(Seconds(g));
        auto s = std::chrono::steady_clock::now();
        EXPECT_EQ(CorvelinStopCast(), 0);
        stops.push_back(Seconds(s));
        s = std::chrono::steady_clock::now();
        EXPECT_EQ(StartNewCast("127.0.0.1", "stand-in"), 0);
        starts.push_back(Seconds(s));
    }
    const int handled = kind.handled(rx.Report()) - before;
    const uint64_t flooded = rx.Report().floodMessages;
    rx.Flood(kind.payloads, 0);  // the flood ends
    TraceSetHook(nullptr, nullptr);
    usleep(1000000);  // the core works off what it has received
    const long bytes = out.Restore();
    const double seconds = Seconds(t0);
    EXPECT_EQ(CorvelinStopCast(), 0);

    for (size_t i = 0; i < stops.size(); ++i) {
        EXPECT_LT(stops[i], TimeBound(1.0)) << "stop " << i;
        EXPECT_LT(starts[i], TimeBound(1.0)) << "start " << i;
        EXPECT_LT(getters[i], TimeBound(1.0)) << "getters " << i;
        // the core was busy with the flood all along
        EXPECT_GT(reads[i], 0) << "messages read in cycle " << i;
    }
    EXPECT_EQ(casting, kCycles);
    EXPECT_GT(flooded, 5000u);
    // requests that wait together are carried out once: at least once a second while the
    // core is behind, more often when it keeps up
    EXPECT_GT(handled, 0);
    EXPECT_LT(bytes / seconds, 100000) << "trace bytes a second";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CoreFlood, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodKind>& i) {
                             return std::string(i.param.name);
                         });
#endif

#if CORVELIN_GROUP(6)
// ---- Long floods without a restart: a receiver whose keep-alives keep coming is kept ----

namespace {

const double kLongFloodS = 16.0;  // twice the silence that drops a receiver

struct LongFlood {
    const char* name;
    bool frozenSound;  // the sound server hangs from before the start (audio never starts)
    // what the receiver (or the window) does once the cast runs; returns when its part is over
    void (*act)(StandInReceiver& rx);
};

const LongFlood kLongFloods[] = {
    // three full-screen requests, each holding the connection thread for two device queries,
    // and 40 key-frame requests behind them, in one write
    {"FullScreenBacklogOnAFrozenSoundServer", true,
     [](StandInReceiver& rx) {
         std::vector<uint8_t> bytes = FramedOneByte(EN_MSG_FULL_SCREEN, 3);
         std::vector<uint8_t> more = FramedOneByte(EN_MSG_FORCE_IFRAME, 40);
         bytes.insert(bytes.end(), more.begin(), more.end());
         rx.SendRaw(bytes);
     }},
    // the window holds the channel for 10 s while 40 requests and the keep-alives wait
    {"WindowHoldsTheChannelWhileRequestsWait", false,
     [](StandInReceiver& rx) {
         pthread_mutex_lock(&g_stCore.channelMutex);
         rx.SendRaw(FramedOneByte(EN_MSG_FORCE_IFRAME, 40));
         usleep(10000000);
         pthread_mutex_unlock(&g_stCore.channelMutex);
     }},
    {"ChangingEncoderResets", false,
     [](StandInReceiver& rx) {
         rx.Flood(StandInReceiver::ChangingEncoderResets(32), static_cast<int>(kLongFloodS * 1000));
     }},
    {"AudioStartStop", false,
     [](StandInReceiver& rx) {
         rx.Flood({{EN_MSG_ASTART_SHARE}, {EN_MSG_ASTOP_SHARE}},
                  static_cast<int>(kLongFloodS * 1000));
     }},
    // as fast as the socket takes them: far more than the handlers keep up with
    {"MaxRateKeyFrames", false,
     [](StandInReceiver& rx) {
         rx.Flood({{EN_MSG_FORCE_IFRAME}}, static_cast<int>(kLongFloodS * 1000), 4096, 0);
     }},
    {"MaxRateResets", false,
     [](StandInReceiver& rx) {
         rx.Flood(StandInReceiver::ChangingEncoderResets(32), static_cast<int>(kLongFloodS * 1000), 4096, 0);
     }},
};

// The core's encoder settings, read as its connection thread writes them.
EncoderResetFields CoreEncoderSettings() {
    pthread_mutex_lock(&g_stCore.channelMutex);
    EncoderResetFields f = {g_stCore.iResolution, g_stCore.iFrameRate, g_stCore.iGop,
                            g_stCore.iRCType, g_stCore.iRCValue};
    pthread_mutex_unlock(&g_stCore.channelMutex);
    return f;
}

// The core's encoder settings are these.
void ExpectCoreEncoder(const EncoderResetFields& want) {
    EncoderResetFields now = CoreEncoderSettings();
    EXPECT_EQ(now.iResolution, want.iResolution);
    EXPECT_EQ(now.iFrameRate, want.iFrameRate);
    EXPECT_EQ(now.iGop, want.iGop);
    EXPECT_EQ(now.iRCType, want.iRCType);
    EXPECT_EQ(now.iRCValue, want.iRCValue);
}

class CoreLongFlood : public CoreCast, public ::testing::WithParamInterface<LongFlood> {};
void PrintTo(const LongFlood& f, std::ostream* os) { *os << f.name; }

}  // namespace

// The receiver sends a keep-alive every second behind whatever else it sends: it is never
// dropped, however long the core is held up by the messages before the keep-alives.
TEST_P(CoreLongFlood, ReceiverWithKeepAlivesIsKept) {
    const LongFlood& flood = GetParam();
    ReceiverOptions opt;
    opt.keepPictures = 0;
    opt.tickIntervalMs = 1000;
    StandInReceiver& rx = StartReceiver(opt);
    PulseFixture& pulse = CoreEnv::Get().pulse;
    if (flood.frozenSound) {
        ASSERT_TRUE(pulse.FreezeServer());
    }
    PulseThawAtEnd thaw{pulse};
    ASSERT_TRUE(StartCast(rx, 1));
    const auto t0 = std::chrono::steady_clock::now();
    flood.act(rx);
    while (Seconds(t0) < kLongFloodS && g_castStopped == 0) usleep(200000);
    EXPECT_EQ(g_castStopped, 0);
    EXPECT_EQ(CorvelinGetVideoCastState(), 1);
    EXPECT_EQ(rx.Report().peerCloses, 0);
    // and the cast goes on: pictures still reach the receiver
    int64_t pictures = rx.Report().picturesDecoded;
    EXPECT_TRUE(rx.WaitForPictures(pictures + 3, kWaitMs));
    EXPECT_EQ(CorvelinStopCast(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CoreLongFlood, ::testing::ValuesIn(kLongFloods),
                         [](const ::testing::TestParamInfo<LongFlood>& i) {
                             return std::string(i.param.name);
                         });

// A run of encoder resets that waits back to back is applied as its last one: after a flood of
// changing resets the encoder soon runs as the receiver last asked, and a reset whose follower
// is invalid still counts.
TEST_F(CoreCast, WaitingEncoderResetsEndAsTheLastOne) {
    ReceiverOptions opt;
    opt.keepPictures = 0;
    StandInReceiver& rx = StartReceiver(opt);
    ASSERT_TRUE(StartCast(rx, 1));
    TraceCapture trace;
    // in one write: three valid resets, then an invalid one
    rx.SendRaw(StandInReceiver::Framed({StandInReceiver::EncoderReset({6, 30, 60, 56, 6144}),
                                        StandInReceiver::EncoderReset({7, 30, 60, 56, 6144}),
                                        StandInReceiver::EncoderReset({6, 25, 50, 55, 26}),
                                        StandInReceiver::EncoderReset({3, 30, 60, 54, 6144})}));
    // the reset carried out announces its picture, after its trace line and its settings; the
    // invalid one behind it is read in the same pass or before
    ASSERT_TRUE(rx.WaitForHostInfos(2, kWaitMs));
    ASSERT_TRUE(WaitUntil([&] { return trace.Count("encode parameter error!") == 2; }, kWaitS));
    EXPECT_EQ(trace.Count("a newer encoder reset waits, this one is skipped"), 2);
    EXPECT_EQ(trace.Count("reset encoder!"), 1);
    ExpectCoreEncoder({6, 25, 50, 55, 26});
    EXPECT_EQ(rx.Report().hostInfos.size(), 2u);
    EXPECT_EQ(rx.Report().hostInfos[1].fields.iWidth, EncodedW(6, 0));

    // a 6 s flood of changing resets, then one more: the backlog is worked off soon after
    rx.Flood(StandInReceiver::ChangingEncoderResets(32), 6000);
    // the last reset goes out once the flood is over: none of the flood comes after it
    ASSERT_TRUE(rx.WaitUntil([](const ReceiverReport& rep) { return !rep.flooding; },
                             TimeBoundMs(6.0) + kWaitMs));
    const auto t0 = std::chrono::steady_clock::now();
    rx.SendMessage(StandInReceiver::EncoderReset({7, 15, 45, 56, 3000}));
    EXPECT_TRUE(WaitUntil(
        [] {
            EncoderResetFields now = CoreEncoderSettings();
            return now.iResolution == 7 && now.iFrameRate == 15 && now.iGop == 45 &&
                   now.iRCValue == 3000;
        },
        kWaitS));
    printf("last reset applied %.2f s after it was sent\n", Seconds(t0));
    EXPECT_LT(Seconds(t0), TimeBound(3.0));
    EXPECT_TRUE(rx.WaitUntil(
        [](const ReceiverReport& rep) {
            return rep.width == EncodedW(7, 0) && rep.height == EncodedH(7, 0);
        },
        kWaitMs));
    EXPECT_EQ(g_castStopped, 0);
}

// ---- A receiver that stops sending is dropped, whatever it sent last ----

namespace {

// The receiver's last bytes, as long after the start as the drop bound allows for
const double kDropS = 20.0;

// The reset of the backlog row that was sent last (the encoder must end with it).
EncoderResetFields g_lastBacklogReset;

struct SilentEnd {
    const char* name;
    int rcvBuf;  // the receiver's receive buffer (0: the kernel's)
    // what the receiver sends last, once the cast runs; returns at its last byte
    void (*act)(RawReceiver& rx);
};

// `pairs` times the two payloads, framed, in one write of the receiver.
std::vector<uint8_t> Backlog(const std::vector<std::vector<uint8_t>>& firsts,
                             const std::vector<uint8_t>& second, int pairs) {
    std::vector<std::vector<uint8_t>> all;
    for (int i = 0; i < pairs; ++i) {
        all.push_back(firsts[static_cast<size_t>(i) % firsts.size()]);
        all.push_back(second);
    }
    return StandInReceiver::Framed(all);
}

const SilentEnd kSilentEnds[] = {
    // an empty frame: four zero bytes, as the last thing it sends
    {"EmptyFrame", 0, [](RawReceiver& rx) { rx.Send({0, 0, 0, 0}); }},
    {"EmptyFrameAndItsEndClosed", 0,
     [](RawReceiver& rx) {
         rx.Send({0, 0, 0, 0});
         rx.CloseItsEnd();
     }},
    // it never reads: the window's messages fill the core's send queue; then a key-frame
    // request with an urgent byte behind it
    {"UrgentByteAfterAFullQueue", 4096,
     [](RawReceiver& rx) {
         int small = 4096;
         setsockopt(g_stCore.stClientSocket.iSocket_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
         auto queued = [] {
             pthread_mutex_lock(&g_stCore.channelMutex);
             uint32_t n = g_stCore.stClientSocket.iSendLen_;
             pthread_mutex_unlock(&g_stCore.channelMutex);
             return n;
         };
         // full: not even a keep-alive (5 bytes framed) fits any more
         for (int i = 0; i < 200000 && queued() + 5 <= TCP_SOCKET_BUF_SIZE; ++i)
             CorvelinSingleScreen();
         EXPECT_GT(queued() + 5, static_cast<uint32_t>(TCP_SOCKET_BUF_SIZE)) << "queue full";
         std::vector<uint8_t> last = FramedOneByte(EN_MSG_FORCE_IFRAME);
         last.push_back('!');  // in one segment: the last byte is the urgent one
         rx.Send(last, MSG_OOB);
     }},
    // 6000 (changing encoder reset, key-frame request) pairs, 180 kB in one write
    {"ResetAndKeyFrameBacklog", 0,
     [](RawReceiver& rx) {
         const int kPairs = 6000;
         auto resets = StandInReceiver::ChangingEncoderResets(32);
         const auto& last = resets[(kPairs - 1) % resets.size()];
         ParseEncoderResetMsg(last.data(), last.size(), &g_lastBacklogReset);
         rx.Send(Backlog(resets, {EN_MSG_FORCE_IFRAME}, kPairs));
     }},
    // 18000 audio start and stop pairs, 180 kB in one write
    {"AudioStartStopBacklog", 0,
     [](RawReceiver& rx) {
         rx.Send(Backlog({{EN_MSG_ASTART_SHARE}}, {EN_MSG_ASTOP_SHARE}, 18000));
     }},
};

class CoreSilentEnd : public CoreCast, public ::testing::WithParamInterface<SilentEnd> {};
void PrintTo(const SilentEnd& e, std::ostream* os) { *os << e.name; }

}  // namespace

// A receiver that sends no keep-alive is dropped within about 20 s of its last byte, whatever
// that was: an empty frame (with its end closed or not), an urgent byte while the core's
// queue is full, or a backlog of requests, which is worked off in moments.
TEST_P(CoreSilentEnd, ReceiverThatStopsSendingIsDropped) {
    const SilentEnd& end = GetParam();
    RawReceiver rx(end.rcvBuf);
    ASSERT_TRUE(rx.Start());
    ASSERT_EQ(StartNewCast("127.0.0.1", "silent"), 0);
    TraceCapture trace;
    end.act(rx);
    const auto last = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([] { return g_castStopped > 0; }, TimeBound(kDropS)))
        << "still kept " << Seconds(last) << " s after its last byte";
    printf("dropped %.1f s after its last byte\n", Seconds(last));
    EXPECT_EQ(g_castStopped, 1);
    EXPECT_EQ(CorvelinGetVideoCastState(), 0);
    EXPECT_TRUE(trace.Has("not receive data from receiver for 8 seconds, drop tcp connect."));
    EXPECT_TRUE(WaitUntil([] { return g_stCore.stClientSocket.iSocket_ == -1; }, kWaitS));
    if (std::string(end.name).find("EmptyFrame") == 0) {
        // taken off the buffer as an empty message and traced
        EXPECT_TRUE(trace.HasFrom("Corvelin.cpp", "processNetPacket", "paramter is illegal!\n"));
    }
    if (std::string(end.name) == "ResetAndKeyFrameBacklog") {
        // the encoder ends as the receiver last asked, after a few restarts at most
        ExpectCoreEncoder(g_lastBacklogReset);
        EXPECT_LT(trace.Count("reset encoder!"), 30);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, CoreSilentEnd, ::testing::ValuesIn(kSilentEnds),
                         [](const ::testing::TestParamInfo<SilentEnd>& i) {
                             return std::string(i.param.name);
                         });

// Requests that wait together are carried out once each, in the order in which the last one
// of each kind came: the encoder takes the last valid reset, the sound ends as last asked, the
// window hears of one full screen and one PIN request (the last one's bytes). A stop acts in
// its place: what came before it is carried out first.
TEST_F(CoreCast, WaitingRequestsAreCarriedOutOnceInTheOrderOfTheLast) {
    StandInReceiver& rx = StartReceiver();
    ASSERT_TRUE(StartCast(rx, 1));
    ASSERT_EQ(CorvelinGetAudioCastState(), 1);
    TraceCapture trace;
    // everything arrives before the connection thread reads any of it
    auto sendWhileHeld = [&](const std::vector<uint8_t>& bytes) {
        pthread_mutex_lock(&g_stCore.channelMutex);
        rx.SendRaw(bytes);
        WaitUntil(
            [&] {
                int queued = 0;
                ioctl(g_stCore.stClientSocket.iSocket_, FIONREAD, &queued);
                return queued >= static_cast<int>(bytes.size());
            },
            kWaitS);
        pthread_mutex_unlock(&g_stCore.channelMutex);
    };
    const int answers = rx.Report().CountId(EN_MSG_FULL_SCREEN);
    const std::vector<uint8_t> invalidReset = StandInReceiver::EncoderReset({3, 30, 60, 54, 6144});
    sendWhileHeld(StandInReceiver::Framed({{EN_MSG_ASTOP_SHARE},
                                          {EN_MSG_FULL_SCREEN},
                                          StandInReceiver::EncoderReset({6, 30, 60, 56, 6144}),
                                          {EN_MSG_NEED_INPUT_CODE, 1},
                                          {EN_MSG_ASTART_SHARE},
                                          {EN_MSG_FORCE_IFRAME},
                                          StandInReceiver::EncoderReset({7, 20, 40, 55, 24}),
                                          invalidReset,
                                          {EN_MSG_NEED_INPUT_CODE, 2, 3},
                                          {EN_MSG_FULL_SCREEN},
                                          {EN_MSG_ASTOP_SHARE}}));
    ASSERT_TRUE(WaitUntil([] { return g_audioStopped == 1; }, kWaitS));
    EXPECT_EQ(g_fullScreen, 1);
    EXPECT_EQ(g_needCode, 1);
    {
        std::lock_guard<std::mutex> l(g_codeMutex);
        EXPECT_EQ(g_codeMessage, (std::vector<uint8_t>{EN_MSG_NEED_INPUT_CODE, 2, 3}));
    }
    EXPECT_EQ(g_audioStarted, 0);
    // the full screen (which starts the sound) came before the last stop of the sound
    EXPECT_EQ(CorvelinGetAudioCastState(), 0);
    EXPECT_EQ(trace.Count("reset encoder!"), 1);
    EXPECT_EQ(trace.Count("a newer encoder reset waits, this one is skipped"), 1);
    ExpectCoreEncoder({7, 20, 40, 55, 24});
    ASSERT_TRUE(rx.WaitForMessages(EN_MSG_ASTOP_SHARE, 1, kWaitMs));
    EXPECT_EQ(rx.Report().CountId(EN_MSG_FULL_SCREEN), answers + 1);
    std::vector<uint8_t> ids = NonTickIds(rx.Report());
    auto fs = std::find(ids.rbegin(), ids.rend(), EN_MSG_FULL_SCREEN);
    auto stop = std::find(ids.rbegin(), ids.rend(), EN_MSG_ASTOP_SHARE);
    EXPECT_TRUE(stop < fs) << "the sound stopped after the full screen";

    // a full screen and a stop of the cast: the full screen is answered before the stop
    sendWhileHeld(StandInReceiver::Framed({{EN_MSG_FULL_SCREEN}, {EN_MSG_VSTOP_SHARE}}));
    ASSERT_TRUE(WaitForCastStopped());
    EXPECT_EQ(g_fullScreen, 2);
    ASSERT_TRUE(rx.WaitForMessages(EN_MSG_VSTOP_SHARE, 1, kWaitMs));
    ids = NonTickIds(rx.Report());
    fs = std::find(ids.rbegin(), ids.rend(), EN_MSG_FULL_SCREEN);
    auto vstop = std::find(ids.rbegin(), ids.rend(), EN_MSG_VSTOP_SHARE);
    EXPECT_TRUE(vstop < fs) << "the cast stopped after the full screen";
}
#endif
