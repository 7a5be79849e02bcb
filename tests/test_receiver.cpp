// The stand-in receiver checked on its own: its control role against a hand-driven sender,
// and its video and audio paths fed with a known H.264 stream (made here with libx264) packed
// by this test's own RTP-style packer or by the real FEC packetizer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <x264.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FecStream.h"
#include "ctrlmsg.h"
#include "h264decode.h"
#include "receiver.h"
#include "videodepack.h"
#include "wait_until.h"

namespace {

using Unit = std::vector<uint8_t>;     // one NAL unit with its start code
using Picture = std::vector<Unit>;     // the units of one encoded picture

// ---- a known stream ------------------------------------------------------------------------

struct KnownStream {
    int width = 0, height = 0;
    std::vector<I420Picture> sources;
    std::vector<Picture> pictures;
    std::vector<uint8_t> annexB;  // every unit, 00 00 00 01 start codes, in order
};

void FillSource(I420Picture& pic, int n) {
    // a moving gradient with fine detail, so the key picture needs fragmented units
    for (int y = 0; y < pic.height; ++y)
        for (int x = 0; x < pic.width; ++x)
            pic.Y()[y * pic.width + x] =
                static_cast<uint8_t>((x * 3 + y * 2 + n * 5) ^ ((x * y + n) & 0x1F));
    for (int y = 0; y < pic.ChromaHeight(); ++y)
        for (int x = 0; x < pic.ChromaWidth(); ++x) {
            pic.U()[y * pic.ChromaWidth() + x] = static_cast<uint8_t>(128 + ((x + n) & 0x3F) - 32);
            pic.V()[y * pic.ChromaWidth() + x] = static_cast<uint8_t>(128 + ((y - n) & 0x3F) - 32);
        }
}

KnownStream Encode(int width, int height, int frames) {
    KnownStream s;
    s.width = width;
    s.height = height;
    x264_param_t p;
    x264_param_default_preset(&p, "veryfast", "zerolatency");
    p.i_threads = 1;
    p.i_width = width;
    p.i_height = height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    p.i_keyint_max = 30;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = 16;
    p.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&p, "high");
    std::unique_ptr<x264_t, void (*)(x264_t*)> enc(x264_encoder_open(&p), x264_encoder_close);
    if (!enc) return s;
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    auto take = [&](x264_nal_t* nals, int n) {
        if (n <= 0) return;
        Picture pic;
        for (int i = 0; i < n; ++i) {
            pic.emplace_back(nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
            s.annexB.insert(s.annexB.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
        }
        s.pictures.push_back(std::move(pic));
    };
    for (int f = 0; f < frames; ++f) {
        I420Picture src;
        src.Resize(width, height);
        FillSource(src, f);
        in.img.plane[0] = src.Y();
        in.img.plane[1] = src.U();
        in.img.plane[2] = src.V();
        in.img.i_stride[0] = width;
        in.img.i_stride[1] = in.img.i_stride[2] = src.ChromaWidth();
        in.i_pts = f;
        x264_nal_t* nals = nullptr;
        int n = 0;
        if (x264_encoder_encode(enc.get(), &nals, &n, &in, &out) > 0) take(nals, n);
        s.sources.push_back(std::move(src));
    }
    while (x264_encoder_delayed_frames(enc.get()) > 0) {
        x264_nal_t* nals = nullptr;
        int n = 0;
        if (x264_encoder_encode(enc.get(), &nals, &n, nullptr, &out) <= 0) break;
        take(nals, n);
    }
    return s;
}

// x264 may start units with a 3-byte start code; the receiver rebuilds them with 4 bytes.
std::vector<uint8_t> WithLongStartCodes(const std::vector<Picture>& pictures) {
    std::vector<uint8_t> out;
    for (const auto& pic : pictures)
        for (const auto& u : pic) {
            size_t sc = (u.size() > 3 && u[2] == 1) ? 3 : 4;
            static const uint8_t kStart[4] = {0, 0, 0, 1};
            out.insert(out.end(), kStart, kStart + 4);
            out.insert(out.end(), u.begin() + sc, u.end());
        }
    return out;
}

const KnownStream& Stream320() {
    static KnownStream s = Encode(320, 240, 24);
    return s;
}

// ---- the test's own RTP-style packer -------------------------------------------------------

struct RtpPacker {
    uint16_t seq = 1000;
    uint32_t ssrc = 0x12345678;

    std::vector<uint8_t> Header(bool marker, bool key) {
        std::vector<uint8_t> h = {static_cast<uint8_t>(0x80 | (key ? 1 : 0)),
                                  static_cast<uint8_t>((marker ? 0x80 : 0) | 96),
                                  static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                                  0, 0, 0, 0,
                                  static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                                  static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
        ++seq;
        return h;
    }

    std::vector<std::vector<uint8_t>> Pack(const Picture& pic) {
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < pic.size(); ++i) {
            const Unit& u = pic[i];
            size_t sc = (u.size() > 3 && u[2] == 1) ? 3 : 4;
            const uint8_t* nal = u.data() + sc;
            size_t n = u.size() - sc;
            bool marker = i + 1 == pic.size();
            bool key = (nal[0] & 0x1F) == 7;
            if (n <= 1446) {
                auto p = Header(marker, key);
                p.insert(p.end(), nal, nal + n);
                out.push_back(std::move(p));
                continue;
            }
            for (size_t off = 0; off < n; off += 1444) {
                size_t m = std::min<size_t>(1444, n - off);
                bool last = off + m == n;
                auto p = Header(marker && last, key);
                p.push_back(static_cast<uint8_t>((nal[0] & 0x60) | 28));
                p.push_back(static_cast<uint8_t>((off == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | (nal[0] & 0x1F)));
                p.insert(p.end(), nal + off, nal + off + m);  // the header byte itself comes first
                out.push_back(std::move(p));
            }
        }
        return out;
    }
};

// ---- sockets -------------------------------------------------------------------------------

struct UdpSender {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    explicit UdpSender(uint16_t port) {
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpSender() { close(fd); }
    void Send(const std::vector<uint8_t>& d) { Send(d.data(), d.size()); }
    void Send(const uint8_t* d, size_t n) {
        ASSERT_EQ(sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), static_cast<ssize_t>(n));
    }
};

// A hand-driven sender side of the control connection (blocking, framed).
struct ControlClient {
    int fd = -1;
    explicit ControlClient(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~ControlClient() {
        if (fd >= 0) close(fd);
    }
    void SendRaw(const std::vector<uint8_t>& b) {
        ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    void Send(const std::vector<uint8_t>& payload) {
        uint32_t n = static_cast<uint32_t>(payload.size());
        std::vector<uint8_t> f = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        f.insert(f.end(), payload.begin(), payload.end());
        SendRaw(f);
    }
    bool ReadExact(uint8_t* p, size_t n, int timeoutMs) {
        size_t got = 0;
        while (got < n) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, timeoutMs) != 1) return false;
            ssize_t k = recv(fd, p + got, n - got, 0);
            if (k <= 0) return false;
            got += static_cast<size_t>(k);
        }
        return true;
    }
    // One framed message; empty optional-like: false when none came in time or the peer closed.
    bool Read(std::vector<uint8_t>* msg, int timeoutMs = TimeBoundMs(2.0)) {
        uint8_t h[4];
        if (!ReadExact(h, 4, timeoutMs)) return false;
        uint32_t n = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
        if (n > 1 << 20) return false;
        msg->resize(n);
        return n == 0 || ReadExact(msg->data(), n, timeoutMs);
    }
    bool PeerClosed(int timeoutMs) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, timeoutMs) != 1) return false;
        uint8_t b;
        return recv(fd, &b, 1, MSG_PEEK) == 0;
    }
    std::vector<uint8_t> Greeting() {
        std::vector<uint8_t> g(GREETING_MSG_LEN);
        BuildGreetingMsg(g.data(), nullptr);
        return g;
    }
};

ReceiverOptions TestOptions() {
    ReceiverOptions o;
    o.controlPort = 0;
    o.audioPort = 0;
    o.videoPort = 0;
    return o;
}

std::vector<uint8_t> HostInfo(int w, int h, const char* pin = nullptr) {
    char name[HOSTINFO_NAME_LEN];
    MakeHostInfoName(name, "tester");
    std::vector<uint8_t> m(HOSTINFO_MSG_LEN);
    BuildHostInfoMsg(m.data(), w, h, name, pin);
    return m;
}

// Greets the receiver and announces a picture size, as a sender starts a cast; true once the
// receiver holds the host information. The greeting's answer lands in `reply`.
bool GreetAndAnnounce(StandInReceiver& rx, ControlClient& c, int w, int h,
                      std::vector<uint8_t>* reply) {
    c.Send(c.Greeting());
    if (!c.Read(reply)) return false;
    c.Send(HostInfo(w, h));
    return rx.WaitForHostInfos(1, TimeBoundMs(2.0));
}

std::string Violations(const ReceiverReport& r) {
    std::string s;
    for (const auto& v : r.violations) s += v + "\n";
    return s;
}

}  // namespace

// ---- control -------------------------------------------------------------------------------

TEST(Receiver, GreetingReplyHostInfoAndMessages) {
    ReceiverOptions o = TestOptions();
    o.serverType = 0x01020304;
    o.fec = true;
    o.announcedVideoPort = 0x00010000 | 5004;
    o.preReplies = {{EN_MSG_TICK}};
    o.tickIntervalMs = 150;
    StandInReceiver rx(o);
    ASSERT_TRUE(rx.Start());
    ControlClient c(rx.ControlPort());
    ASSERT_GE(c.fd, 0);
    c.Send(c.Greeting());
    std::vector<uint8_t> m;
    ASSERT_TRUE(c.Read(&m));
    EXPECT_EQ(m, std::vector<uint8_t>{EN_MSG_TICK});  // not yet the reply: greet again
    c.Send(c.Greeting());
    ASSERT_TRUE(c.Read(&m));
    ASSERT_EQ(m.size(), size_t(GREETING_REPLY_LEN));
    GreetingReplyInfo info{};
    ASSERT_EQ(ParseGreetingReply(m.data(), &info), 0);
    EXPECT_EQ(info.usVideoPort, 5004);
    EXPECT_EQ(info.iFecEnable, 1);
    EXPECT_EQ(info.iSrvType, 0x01020304);
    EXPECT_EQ(m[5], 0x01);  // the high bits travel as given

    c.Send(HostInfo(1920, 1080, "12\0\0"));
    c.Send({EN_MSG_VSTART_SHARE});
    c.Send({EN_MSG_ASTART_SHARE});
    ASSERT_TRUE(rx.WaitForMessages(EN_MSG_ASTART_SHARE, 1, TimeBoundMs(2.0)));
    // keep-alives at the configured period
    int ticks = 0;
    while (ticks < 3 && c.Read(&m))
        if (m == std::vector<uint8_t>{EN_MSG_TICK}) ++ticks;
    EXPECT_EQ(ticks, 3);
    // stop them: nothing more arrives. A keep-alive the control thread was already sending may
    // still come; a message asked for after the stop goes out behind it, and nothing after that.
    rx.SetTicking(false);
    const std::vector<uint8_t> marker = {EN_MSG_FORCE_IFRAME, 7};
    rx.SendMessage(marker);
    while (c.Read(&m) && m != marker) EXPECT_EQ(m, std::vector<uint8_t>{EN_MSG_TICK});
    ASSERT_EQ(m, marker);
    EXPECT_FALSE(c.Read(&m, 400));

    ReceiverReport r = rx.Report();
    EXPECT_EQ(r.connections, 1);
    EXPECT_EQ(r.greetings, 2);
    EXPECT_EQ(r.preRepliesSent, 1);
    EXPECT_EQ(r.replies, 1);
    ASSERT_EQ(r.hostInfos.size(), 1u);
    EXPECT_EQ(r.hostInfos[0].fields.iWidth, 1920);
    EXPECT_EQ(r.hostInfos[0].fields.iHeight, 1080);
    EXPECT_STREQ(r.hostInfos[0].fields.szName, "tester-WIN");
    EXPECT_EQ(memcmp(r.hostInfos[0].fields.szPin, "12\0\0", 4), 0);
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(r.messages[0].Id(), EN_MSG_HOSTINFO);
    EXPECT_EQ(r.messages[1].Id(), EN_MSG_VSTART_SHARE);
    EXPECT_LE(r.messages[0].at, r.messages[2].at);
    EXPECT_GE(r.ticksSent, 3);
    EXPECT_EQ(r.violationCount, 0u) << Violations(r);

    // the JSON report carries the same
    std::unique_ptr<cJSON, void (*)(cJSON*)> j(cJSON_Parse(ReceiverReportToJson(r).c_str()), cJSON_Delete);
    ASSERT_TRUE(j);
    cJSON* control = cJSON_GetObjectItem(j.get(), "control");
    ASSERT_TRUE(control);
    EXPECT_EQ(cJSON_GetObjectItem(control, "greetings")->valueint, 2);
    cJSON* infos = cJSON_GetObjectItem(control, "hostInfos");
    ASSERT_EQ(cJSON_GetArraySize(infos), 1);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(infos, 0), "width")->valueint, 1920);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(control, "messages"), 1), "name")->valuestring,
                 "EN_MSG_VSTART_SHARE");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(j.get(), "violations")), 0);
}

TEST(Receiver, ScheduledMessagesRawBytesAndClose) {
    ReceiverOptions o = TestOptions();
    o.tickIntervalMs = 0;
    StandInReceiver rx(o);
    ASSERT_TRUE(rx.Start());
    ControlClient c(rx.ControlPort());
    c.Send(c.Greeting());
    std::vector<uint8_t> m;
    ASSERT_TRUE(c.Read(&m));
    EncoderResetFields f{6, 25, 50, 57, 23};
    rx.SendRaw({0x00, 0x00, 0x10, 0x00, 0x17});  // announces 4096 bytes, sends one
    rx.SendMessage(StandInReceiver::OneByte(EN_MSG_NEED_INPUT_CODE), 150);
    rx.SendMessage(StandInReceiver::EncoderReset(f), 50);
    // the raw bytes come first (no delay), framed messages by their due time, not in the order
    // they were asked for
    uint8_t raw[5];
    ASSERT_TRUE(c.ReadExact(raw, 5, TimeBoundMs(2.0)));
    EXPECT_EQ(raw[2], 0x10);
    ASSERT_TRUE(c.Read(&m));
    EXPECT_EQ(m, StandInReceiver::EncoderReset(f));
    ASSERT_TRUE(c.Read(&m));
    EXPECT_EQ(m, std::vector<uint8_t>{EN_MSG_NEED_INPUT_CODE});
    rx.CloseConnection(20);
    EXPECT_TRUE(c.PeerClosed(TimeBoundMs(2.0)));
    ASSERT_TRUE(rx.WaitUntil([](const ReceiverReport& r) { return !r.connected; }, TimeBoundMs(2.0)));
    EXPECT_EQ(rx.Report().messagesSent, 3);

    // a new connection is served afresh; the sender's close is counted
    ControlClient c2(rx.ControlPort());
    c2.Send(c2.Greeting());
    ASSERT_TRUE(c2.Read(&m));
    EXPECT_EQ(m[0], EN_MSG_GREETING);
    close(c2.fd);
    c2.fd = -1;
    ASSERT_TRUE(rx.WaitForPeerCloses(1, TimeBoundMs(2.0)));
    EXPECT_EQ(rx.Report().connections, 2);
}

// A flood into a full socket still arrives as whole frames, the payloads in turn, with
// keep-alives and requested messages between them; it ends on time.
TEST(Receiver, FloodKeepsTheFramingAndLetsOtherMessagesThrough) {
    using Clock = std::chrono::steady_clock;
    ReceiverOptions o = TestOptions();
    o.tickIntervalMs = 200;
    StandInReceiver rx(o);
    ASSERT_TRUE(rx.Start());
    ControlClient c(rx.ControlPort());
    int small = 4096;
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.Send(c.Greeting());
    std::vector<uint8_t> m;
    ASSERT_TRUE(c.Read(&m));
    const std::vector<std::vector<uint8_t>> payloads = {{EN_MSG_ASTART_SHARE},
                                                        {EN_MSG_NEED_INPUT_CODE, 1, 2, 3}};
    // The flood goes on until far more of it was read than the socket holds (how much comes in
    // a stretch of time depends on the machine); then it is given its last 300 ms.
    const size_t kEnough = 1000;
    const int kLastMs = 300;
    rx.Flood(payloads, 600000, 50, 5);
    ASSERT_TRUE(rx.WaitUntil([](const ReceiverReport& r) { return r.floodMessages > 0; },
                             TimeBoundMs(2.0)));
    usleep(500000);  // nobody reads: the socket fills, and the flood waits for room
    // asked for now, it waits for room as well (the receiver gives up after a while: the
    // reading begins at once)
    rx.SendMessage({EN_MSG_FORCE_IFRAME, 9});
    size_t flood = 0;
    int ticks = 0, asked = 0;
    size_t askedAt = 0;
    bool ending = false;
    // until the receiver has ended the flood and all of it was read (keep-alives go on
    // meanwhile): its count grows no more once it is over
    auto allRead = [&] {
        if (!ending) return false;
        ReceiverReport now = rx.Report();
        return !now.flooding && now.floodMessages == flood;
    };
    const auto giveUp = Clock::now() + std::chrono::milliseconds(TimeBoundMs(20.0));
    while (Clock::now() < giveUp && !allRead() && c.Read(&m, TimeBoundMs(1.0))) {
        if (m == std::vector<uint8_t>{EN_MSG_TICK}) {
            ++ticks;
        } else if (m == std::vector<uint8_t>{EN_MSG_FORCE_IFRAME, 9}) {
            ++asked;
            askedAt = flood;
        } else {
            ASSERT_EQ(m, payloads[flood % 2]) << "message " << flood;
            ++flood;
        }
        if (!ending && flood >= kEnough && asked == 1 && ticks >= 3) {
            rx.Flood(payloads, kLastMs, 50, 5);
            ending = true;
        }
    }
    ReceiverReport r = rx.Report();
    EXPECT_TRUE(ending);
    EXPECT_FALSE(r.flooding);
    EXPECT_GE(flood, kEnough);
    EXPECT_EQ(r.floodMessages, flood);
    EXPECT_GE(ticks, 3);
    EXPECT_EQ(asked, 1);
    EXPECT_GT(askedAt, 0u);
    EXPECT_LT(askedAt, flood);
    EXPECT_TRUE(r.violations.empty()) << Violations(r);
}

TEST(Receiver, SilentReceiverNeverAnswers) {
    ReceiverOptions o = TestOptions();
    o.answerGreeting = false;
    StandInReceiver rx(o);
    ASSERT_TRUE(rx.Start());
    ControlClient c(rx.ControlPort());
    c.Send(c.Greeting());
    // read and handled (a reply would be counted with it), then nothing comes
    ASSERT_TRUE(rx.WaitUntil([](const ReceiverReport& r) { return r.greetings >= 1; },
                             TimeBoundMs(2.0)));
    std::vector<uint8_t> m;
    EXPECT_FALSE(c.Read(&m, 500));
    EXPECT_EQ(rx.Report().greetings, 1);
    EXPECT_EQ(rx.Report().replies, 0);
}

TEST(Receiver, ControlViolationsAreReported) {
    StandInReceiver rx(TestOptions());
    ASSERT_TRUE(rx.Start());
    ControlClient c(rx.ControlPort());
    c.Send({EN_MSG_HOSTINFO, 1, 2});  // before the greeting, and too short
    std::vector<uint8_t> bad(GREETING_MSG_LEN, 0);
    bad[0] = EN_MSG_GREETING;  // byte 24 is not 0xFE
    c.Send(bad);
    std::vector<uint8_t> m;
    ASSERT_TRUE(c.Read(&m));
    c.Send({EN_MSG_TICK, 0});  // one-byte message with a tail
    c.Send({0x42});            // not a sender message
    c.SendRaw({0x00, 0x00, 0x10, 0x00});  // a length over 4092: the connection is dropped
    EXPECT_TRUE(c.PeerClosed(TimeBoundMs(2.0)));
    ReceiverReport r = rx.Report();
    for (const char* piece : {"before the greeting reply", "host information of 3 bytes",
                              "greeting request of 56 bytes breaks its layout",
                              "message 0x66 of 2 bytes", "unexpected message id 0x42",
                              "message length 4096 over 4092"})
        EXPECT_TRUE(r.HasViolation(piece)) << piece << "\n" << Violations(r);
}

TEST(Receiver, BindsTheDefaultPorts) {
    // the binary runs in a network namespace of its own: the fixed ports are free there
    StandInReceiver rx;
    ASSERT_TRUE(rx.Start());
    EXPECT_EQ(rx.ControlPort(), 10000);
    EXPECT_EQ(rx.AudioPort(), 39999);
    EXPECT_GT(rx.VideoPort(), 0);
    StandInReceiver second;
    EXPECT_FALSE(second.Start());  // ports taken: a clean failure
}

// ---- video ---------------------------------------------------------------------------------

TEST(Receiver, RtpStreamDecodesEveryPicture) {
    const KnownStream& s = Stream320();
    ASSERT_EQ(s.pictures.size(), 24u);
    size_t biggest = 0;
    for (const auto& u : s.pictures[0]) biggest = std::max(biggest, u.size());
    ASSERT_GT(biggest, 3000u) << "the key picture should need several fragments";

    StandInReceiver rx(TestOptions());
    ASSERT_TRUE(rx.Start());
    ControlClient c(rx.ControlPort());
    std::vector<uint8_t> m;
    ASSERT_TRUE(GreetAndAnnounce(rx, c, 320, 240, &m));
    UdpSender video(rx.VideoPort());
    RtpPacker packer;
    packer.seq = 65530;  // runs across the wrap
    size_t packets = 0;
    for (const auto& pic : s.pictures)
        for (const auto& p : packer.Pack(pic)) {
            ASSERT_LE(p.size(), 1458u);
            video.Send(p);
            ++packets;
        }
    ASSERT_TRUE(rx.WaitForPictures(24, TimeBoundMs(10.0))) << rx.Report().picturesDecoded;
    ReceiverReport r = rx.Report();
    EXPECT_EQ(r.violationCount, 0u) << Violations(r);
    EXPECT_EQ(r.rtpPackets, packets);
    EXPECT_GT(r.fragments, 2u);
    EXPECT_EQ(r.accessUnits, 24u);
    EXPECT_EQ(r.decodeErrors, 0);
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 240);
    EXPECT_EQ(r.keyUnits, 1u);
    EXPECT_EQ(rx.VideoStream(), WithLongStartCodes(s.pictures));
    auto pics = rx.Pictures();
    ASSERT_EQ(pics.size(), 8u);  // the latest ones
    EXPECT_GT(PsnrI420(pics.back(), s.sources.back()), 35.0);
}

namespace {
// Ends the video stream once all `sent` datagrams have arrived: a flush hands the decoder only
// what has.
void FlushOnceArrived(StandInReceiver& rx, uint64_t sent) {
    ASSERT_TRUE(rx.WaitUntil([sent](const ReceiverReport& r) { return r.videoDatagrams >= sent; },
                             TimeBoundMs(5.0)));
    ASSERT_TRUE(rx.FlushVideo(TimeBoundMs(5.0)));
}
}  // namespace

TEST(Receiver, BrokenRtpPacketsAreReported) {
    const KnownStream& s = Stream320();
    struct Case {
        const char* name;
        const char* violation;
        // changes the packet list of the first two pictures
        void (*mangle)(std::vector<std::vector<uint8_t>>& pk);
    } cases[] = {
        {"header byte", "wrong header byte 0x90", [](auto& pk) { pk[3][0] = 0x90; }},
        {"payload type", "wrong payload type 97", [](auto& pk) { pk[3][1] = (pk[3][1] & 0x80) | 97; }},
        {"sequence gap", "sequence gap", [](auto& pk) { pk.erase(pk.begin() + 5); }},
        {"timestamp", "nonzero timestamp", [](auto& pk) { pk[2][7] = 1; }},
        {"marker on a start fragment", "marker on the wrong packet",
         [](auto& pk) {
             for (auto& p : pk)
                 if ((p[12] & 0x1F) == 28 && (p[13] & 0x80)) {
                     p[1] |= 0x80;
                     break;
                 }
         }},
        {"marker missing", "marker missing",
         [](auto& pk) {
             for (auto& p : pk)
                 if (p[1] & 0x80) {
                     p[1] &= 0x7F;
                     break;
                 }
         }},
        {"fragment without its header byte", "does not begin with the unit header",
         [](auto& pk) {
             for (auto& p : pk)
                 if ((p[12] & 0x1F) == 28 && (p[13] & 0x80)) {
                     p[14] = 0x41;  // a slice header byte, not the unit's own
                     break;
                 }
         }},
        {"key flag on a slice", "key flag 1 on a",
         [](auto& pk) { pk.back()[0] |= 1; }},
        {"short fragment", "fragment size",
         [](auto& pk) {
             for (auto& p : pk)
                 if ((p[12] & 0x1F) == 28 && !(p[13] & 0x40)) {
                     p.pop_back();
                     break;
                 }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInReceiver rx(TestOptions());
        ASSERT_TRUE(rx.Start());
        ControlClient cc(rx.ControlPort());
        std::vector<uint8_t> m;
        ASSERT_TRUE(GreetAndAnnounce(rx, cc, 320, 240, &m));
        RtpPacker packer;
        std::vector<std::vector<uint8_t>> pk;
        for (int i = 0; i < 3; ++i)
            for (auto& p : packer.Pack(s.pictures[i])) pk.push_back(std::move(p));
        c.mangle(pk);
        UdpSender video(rx.VideoPort());
        for (const auto& p : pk) video.Send(p);
        FlushOnceArrived(rx, pk.size());  // the broken packet too
        ReceiverReport r = rx.Report();
        EXPECT_TRUE(r.HasViolation(c.violation)) << Violations(r);
    }
}

TEST(Receiver, PictureSizeMustMatchTheHostInformation) {
    const KnownStream& s = Stream320();
    StandInReceiver rx(TestOptions());
    ASSERT_TRUE(rx.Start());
    UdpSender video(rx.VideoPort());
    RtpPacker packer;
    for (const auto& p : packer.Pack(s.pictures[0])) video.Send(p);  // before any host information
    ASSERT_TRUE(rx.WaitForPictures(1, TimeBoundMs(5.0)));
    ControlClient c(rx.ControlPort());
    std::vector<uint8_t> m;
    ASSERT_TRUE(GreetAndAnnounce(rx, c, 640, 480, &m));
    for (const auto& p : packer.Pack(s.pictures[1])) video.Send(p);
    ASSERT_TRUE(rx.WaitForPictures(2, TimeBoundMs(5.0)));
    ReceiverReport r = rx.Report();
    EXPECT_TRUE(r.HasViolation("decoded before any host information")) << Violations(r);
    EXPECT_TRUE(r.HasViolation("size mismatch, picture 320x240, host information 640x480")) << Violations(r);
}

namespace {
UdpSender* g_fecOut = nullptr;
uint64_t g_fecSent = 0;
void SendFecDatagram(int32_t, const uint8_t* data, int32_t len) {
    if (!g_fecOut) return;
    g_fecOut->Send(data, static_cast<size_t>(len));
    ++g_fecSent;
}

// Packs the stream with the real FEC packetizer (K 16, R 3) into the receiver's video port;
// the number of datagrams lands in `sent`.
void SendThroughFec(const KnownStream& s, uint16_t port, int copies, uint64_t* sent) {
    UdpSender out(port);
    g_fecOut = &out;
    g_fecSent = 0;
    ASSERT_EQ(FecCreate(5, FEC_MEDIA_VIDEO, 16, 3), 0);
    FecSetDataUnitCallback(5, SendFecDatagram);
    for (int c = 0; c < copies; ++c)
        for (const auto& pic : s.pictures)
            for (const auto& u : pic) {
                size_t sc = (u.size() > 3 && u[2] == 1) ? 3 : 4;
                int key = (u[sc] & 0x1F) == 7;
                FecWriteSample(5, FEC_MEDIA_VIDEO, key, u.data(), static_cast<int32_t>(u.size()), 0);
                usleep(key ? 2000 : 0);
            }
    FecDestroy(5);
    g_fecOut = nullptr;
    *sent = g_fecSent;
}
}  // namespace

TEST(Receiver, FecStreamWithAndWithoutLoss) {
    const KnownStream& s = Stream320();
    for (int loss : {0, 3}) {
        SCOPED_TRACE(loss);
        ReceiverOptions o = TestOptions();
        o.fec = true;
        o.fecLossPerGroup = loss;
        StandInReceiver rx(o);
        ASSERT_TRUE(rx.Start());
        ControlClient c(rx.ControlPort());
        std::vector<uint8_t> m;
        ASSERT_TRUE(GreetAndAnnounce(rx, c, 320, 240, &m));
        ASSERT_EQ(m[12], GREETING_FEC_FLAG);
        uint64_t sent = 0;
        SendThroughFec(s, rx.VideoPort(), 2, &sent);
        ASSERT_TRUE(rx.WaitUntil([](const ReceiverReport& r) { return r.picturesDecoded >= 40; }, TimeBoundMs(10.0)))
            << rx.Report().picturesDecoded;
        // the last group waits for frames that never come: the end of the stream hands it out
        FlushOnceArrived(rx, sent);
        ReceiverReport r = rx.Report();
        EXPECT_EQ(r.violationCount, 0u) << Violations(r);
        EXPECT_EQ(r.picturesDecoded, 48);
        EXPECT_EQ(r.decodeErrors, 0);
        if (loss) {
            EXPECT_GT(r.fecDropped, 3u * 10);
        }
        std::vector<uint8_t> twice = WithLongStartCodes(s.pictures);
        std::vector<uint8_t> once(twice);
        twice.insert(twice.end(), once.begin(), once.end());
        EXPECT_EQ(rx.VideoStream(), twice);
        auto pics = rx.Pictures();
        ASSERT_FALSE(pics.empty());
        EXPECT_GT(PsnrI420(pics.back(), s.sources.back()), 35.0);
    }
}

TEST(Receiver, FecLossBeyondParityIsReported) {
    const KnownStream& s = Stream320();
    ReceiverOptions o = TestOptions();
    o.fec = true;
    o.fecLossPerGroup = 4;  // one more than the 3 parity packets can rebuild
    StandInReceiver rx(o);
    ASSERT_TRUE(rx.Start());
    uint64_t sent = 0;
    SendThroughFec(s, rx.VideoPort(), 1, &sent);
    FlushOnceArrived(rx, sent);
    ReceiverReport r = rx.Report();
    EXPECT_TRUE(r.HasViolation("fec: ")) << Violations(r);
}

// ---- audio ---------------------------------------------------------------------------------

TEST(Receiver, AudioPacketsAreCheckedAndJoined) {
    StandInReceiver rx(TestOptions());
    ASSERT_TRUE(rx.Start());
    UdpSender audio(rx.AudioPort());
    auto packet = [](uint16_t seq, uint32_t ssrc, uint8_t fill) {
        std::vector<uint8_t> p = {0x80, 0xE1, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0,
                                  uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
        p.resize(1932, fill);
        return p;
    };
    audio.Send(packet(65535, 7, 1));
    audio.Send(packet(0, 7, 2));
    audio.Send(packet(1, 7, 3));
    ASSERT_TRUE(rx.WaitForAudioPackets(3, TimeBoundMs(2.0)));
    ReceiverReport r = rx.Report();
    EXPECT_EQ(r.violationCount, 0u) << Violations(r);
    std::vector<uint8_t> pcm = rx.Pcm();
    ASSERT_EQ(pcm.size(), 3u * 1920);
    EXPECT_EQ(pcm[0], 1);
    EXPECT_EQ(pcm[1920], 2);
    EXPECT_EQ(pcm[3 * 1920 - 1], 3);

    audio.Send(packet(5, 7, 4));  // gap of 3
    audio.Send(packet(9, 8, 5));  // new SSRC: a new stream, no gap
    auto wrong = packet(10, 8, 6);
    wrong[0] = 0x81;
    wrong[1] = 0x61;
    audio.Send(wrong);
    auto shortPacket = packet(11, 8, 7);
    shortPacket.resize(1000);
    audio.Send(shortPacket);
    ASSERT_TRUE(rx.WaitForAudioPackets(7, TimeBoundMs(2.0)));
    r = rx.Report();
    EXPECT_EQ(r.audioSequenceGaps, 3u);
    for (const char* piece : {"audio: sequence gap, expected 2 got 5", "audio: wrong header byte 0x81",
                              "wrong marker and payload type byte 0x61", "audio: packet of 1000 bytes"})
        EXPECT_TRUE(r.HasViolation(piece)) << piece << "\n" << Violations(r);
    EXPECT_EQ(r.violationCount, 4u) << Violations(r);
}
