// A 20 s cast of a 1920x1080 screen whose content changes every frame, to the stand-in
// receiver's control server on loopback (inside a private network namespace), with the video
// received, rebuilt and decoded here. Prints pictures per second, the sender's CPU per
// picture (its capture, encoder and connection threads) and the latency from a screen change
// to the decoded picture (p50, p99). A 16-bit counter drawn as blocks in the top-left corner
// marks each change. Then the receiver floods messages of several kinds, and the time the
// window's stop (and the next start) takes in the middle of each flood is printed, and how soon
// the last of a flood of encoder resets is applied. Last, a receiver writes a 2 MB backlog of
// requests at once (encoder resets with key-frame requests, then sound starts and stops) and
// falls silent: how long the core takes to work each off is printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Corvelin.h"
#include "ctrlmsg.h"
#include "h264decode.h"
#include "netns.h"
#include "proc_stats.h"
#include "pulse_fixture.h"
#include "raw_receiver.h"
#include "receiver.h"
#include "trace.h"
#include "videodepack.h"
#include "xvfb_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kW = 1920;
const int kH = 1080;
const int kBits = 16;
const int kBlock = 32;  // marker block side in pixels
const double kCastSeconds = 20.0;

double Now() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

void DrawMarker(std::vector<uint32_t>& img, unsigned value) {
    for (int b = 0; b < kBits; ++b) {
        uint32_t colour = (value >> b) & 1 ? 0x00FFFFFF : 0x00000000;
        for (int y = 0; y < kBlock; ++y) {
            uint32_t* row = img.data() + static_cast<size_t>(y) * kW + b * kBlock;
            std::fill(row, row + kBlock, colour);
        }
    }
}

// The counter read back from the luma plane (block centres), or -1 when a block is unclear.
int ReadMarker(const I420Picture& pic) {
    if (pic.width != kW || pic.height != kH) return -1;
    unsigned value = 0;
    for (int b = 0; b < kBits; ++b) {
        int sum = 0;
        for (int y = 8; y < kBlock - 8; ++y) {
            for (int x = 8; x < kBlock - 8; ++x) sum += pic.Y()[y * kW + b * kBlock + x];
        }
        int mean = sum / ((kBlock - 16) * (kBlock - 16));
        if (mean > 60 && mean < 190) return -1;
        if (mean >= 190) value |= 1u << b;
    }
    return static_cast<int>(value);
}

// utime + stime in seconds of the sender's threads, by name.
double SenderCpuSeconds() {
    return ThreadCpuSeconds(getpid(), {"video capture", "video encoder", "tcp connection"});
}

// A PIN request behind a backlog marks its end: the window hears of it once the core has
// worked off everything before it.
std::atomic<int> g_pinRequests{0};
void OnPinRequest(TcpSocket*, const uint8_t*, uint32_t) { g_pinRequests++; }

// Lines of the trace that tell of a restart of the encoder or of the sound.
std::atomic<int> g_encoderRestarts{0}, g_soundRestarts{0};
void CountRestarts(const char* line, void*) {
    if (strstr(line, "reset encoder!")) g_encoderRestarts++;
    if (strstr(line, "start audio cast") || strstr(line, "stop audio cast")) g_soundRestarts++;
}

// The payloads, framed, in turn, until `bytes` are written (whole rounds of them), then a PIN
// request.
std::vector<uint8_t> Backlog(const std::vector<std::vector<uint8_t>>& payloads, size_t bytes,
                             size_t* count) {
    size_t round = 0;
    for (const auto& p : payloads) round += 4 + p.size();
    std::vector<std::vector<uint8_t>> all;
    for (size_t n = 0; n < bytes; n += round)
        all.insert(all.end(), payloads.begin(), payloads.end());
    *count = all.size();
    all.push_back({EN_MSG_NEED_INPUT_CODE});
    return StandInReceiver::Framed(all);
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
    if (!EnterPrivateNetns()) {
        fprintf(stderr, "cannot enter a private network namespace (run as root)\n");
        return 1;
    }
    char tmpl[] = "/tmp/plx-bench-XXXXXX";
    std::string binDir = mkdtemp(tmpl);
    setenv("PLORIMAX_BIN_DIR", binDir.c_str(), 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);  // video only

    XvfbOptions xo;
    XvfbServer x(xo);
    if (!x.ok()) {
        fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
        return 1;
    }
    x.SetDisplayEnv();
    std::vector<std::vector<uint32_t>> patterns;
    for (uint32_t s = 0; s < 4; ++s) patterns.push_back(MakeTestPattern(kW, kH, s));

    // our own video socket: the stand-in receiver announces it in its greeting reply
    int vfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in va{};
    va.sin_family = AF_INET;
    va.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(vfd, reinterpret_cast<sockaddr*>(&va), sizeof va);
    socklen_t vlen = sizeof va;
    getsockname(vfd, reinterpret_cast<sockaddr*>(&va), &vlen);
    int big = 8 << 20;
    setsockopt(vfd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    ReceiverOptions ro;
    ro.announcedVideoPort = ntohs(va.sin_port);
    ro.keepPictures = 0;
    StandInReceiver rx(ro);
    if (!rx.Start()) return 1;

    std::mutex m;
    std::map<int, double> drawnAt;    // counter -> time the screen showed it
    std::map<int, double> decodedAt;  // counter -> first decode time
    std::atomic<long> pictures{0};
    std::atomic<long> decodeErrors{0};
    std::atomic<bool> stop{false};

    std::thread video([&] {
        H264Decoder dec;
        dec.SetPictureCallback([&](const I420Picture& pic) {
            double t = Now();
            pictures++;
            int v = ReadMarker(pic);
            if (v < 0) return;
            std::lock_guard<std::mutex> l(m);
            decodedAt.emplace(v, t);
        });
        VideoDepacketizer dep(
            false, 0,
            [&](std::vector<uint8_t>&& au) { dec.FeedAccessUnit(au.data(), au.size()); },
            [&](const std::string&) {});
        std::vector<uint8_t> buf(65536);
        while (!stop) {
            pollfd p = {vfd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(vfd, buf.data(), buf.size(), 0);
            if (n > 0) dep.Push(buf.data(), static_cast<size_t>(n));
        }
        decodeErrors = dec.Errors();
    });

    CorvelinCallbacks cbs = {};
    cbs.OnNeedInputCode = OnPinRequest;
    CorvelinInit(&cbs);
    if (StartNewCast("127.0.0.1", "bench") != 0) {
        fprintf(stderr, "cast did not start\n");
        return 1;
    }

    // warm-up, then the measured window
    std::vector<uint32_t> img(static_cast<size_t>(kW) * kH);
    unsigned counter = 0;
    auto draw = [&] {
        img = patterns[counter % patterns.size()];
        DrawMarker(img, counter & 0xFFFF);
        x.PutRootImage(img.data(), kW, kH);
        double t = Now();
        {
            std::lock_guard<std::mutex> l(m);
            drawnAt.emplace(static_cast<int>(counter & 0xFFFF), t);
        }
        ++counter;
    };
    auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
        draw();
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    long pics0 = pictures;
    double cpu0 = SenderCpuSeconds();
    auto t0 = Clock::now();
    unsigned firstCounter = counter;
    auto next = t0;
    while (Clock::now() - t0 < std::chrono::duration<double>(kCastSeconds)) {
        draw();
        next += std::chrono::milliseconds(33);
        std::this_thread::sleep_until(next);
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu1 = SenderCpuSeconds();
    long pics1 = pictures;
    unsigned lastCounter = counter;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // the window's stop and start while the receiver floods (the screen stands still)
    struct Flood {
        const char* kind;
        std::vector<std::vector<uint8_t>> payloads;
    };
    std::vector<uint8_t> resetA(ENCODER_RESET_MSG_LEN), resetB(ENCODER_RESET_MSG_LEN);
    EncoderResetFields fa = {6, 30, 60, 56, 6144}, fb = {7, 25, 60, 56, 6144};
    BuildEncoderResetMsg(resetA.data(), &fa);
    BuildEncoderResetMsg(resetB.data(), &fb);
    const Flood floods[] = {
        {"audio start/stop", {{EN_MSG_ASTART_SHARE}, {EN_MSG_ASTOP_SHARE}}},
        {"full screen", {{EN_MSG_FULL_SCREEN}}},
        {"encoder reset", {resetA, resetB}},
        {"PIN request", {{EN_MSG_NEED_INPUT_CODE, 1, 2, 3}}},
    };
    struct FloodFigures {
        std::vector<double> stopMs, startMs;
    };
    auto msSince = [](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    std::vector<FloodFigures> floodFigures;
    for (const Flood& f : floods) {
        FloodFigures fig;
        for (int round = 0; round < 3; ++round) {
            rx.Flood(f.payloads, 1500);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            auto s = Clock::now();
            CorvelinStopCast();
            fig.stopMs.push_back(msSince(s));
            rx.Flood(f.payloads, 1000);  // the next start meets the flood as well
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            s = Clock::now();
            StartNewCast("127.0.0.1", "bench");
            fig.startMs.push_back(msSince(s));
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
        floodFigures.push_back(fig);
    }

    // a backlog of encoder resets: 3 s of settings that change with every message, as fast as
    // the socket takes them, then one more; how soon the encoder runs as that last one asks
    const uint64_t floodedBefore = rx.Report().floodMessages;
    rx.Flood(StandInReceiver::ChangingEncoderResets(32), 3000, 4096, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    const uint64_t resetsSent = rx.Report().floodMessages - floodedBefore;
    auto sentAt = Clock::now();
    rx.SendMessage(StandInReceiver::EncoderReset({7, 15, 45, 56, 3000}));
    double resetCatchUpMs = -1;
    while (Clock::now() - sentAt < std::chrono::seconds(60)) {
        pthread_mutex_lock(&g_stCore.channelMutex);
        bool applied = g_stCore.iResolution == 7 && g_stCore.iGop == 45 && g_stCore.iRCValue == 3000;
        pthread_mutex_unlock(&g_stCore.channelMutex);
        if (applied) {
            resetCatchUpMs = msSince(sentAt);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // backlogs of 2 MB in one write, on a cast with sound, to a receiver that reads nothing
    CorvelinStopCast();
    rx.Stop();
    PulseFixture pulse;
    std::string why;
    if (!pulse.Start(&why) || pulse.LoadNullSink("bench_sink") < 0 ||
        !pulse.SetDefaultSink("bench_sink")) {
        fprintf(stderr, "PulseAudio: %s\n", why.c_str());
        return 1;
    }
    pulse.StartSilenceFeeder("bench_sink");
    RawReceiver raw;
    if (!raw.Start() || StartNewCast("127.0.0.1", "bench") != 0) {
        fprintf(stderr, "cast to the silent receiver did not start\n");
        return 1;
    }
    struct BacklogKind {
        const char* what;
        std::vector<std::vector<uint8_t>> payloads;
        size_t messages = 0;
        double ms = -1;
        int encoderRestarts = 0, soundRestarts = 0;
    };
    std::vector<std::vector<uint8_t>> resetPairs;
    for (const auto& r : StandInReceiver::ChangingEncoderResets(32)) {
        resetPairs.push_back(r);
        resetPairs.push_back({EN_MSG_FORCE_IFRAME});
    }
    BacklogKind backlogs[] = {
        {"(encoder reset, key-frame request) pairs", resetPairs},
        {"(sound start, sound stop) pairs", {{EN_MSG_ASTART_SHARE}, {EN_MSG_ASTOP_SHARE}}},
    };
    TraceSetHook(CountRestarts, nullptr);
    for (BacklogKind& b : backlogs) {
        std::vector<uint8_t> bytes = Backlog(b.payloads, 2u << 20, &b.messages);
        raw.Send({0, 0, 0, 1, EN_MSG_TICK});  // alive until the backlog comes
        const int marks = g_pinRequests;
        g_encoderRestarts = 0;
        g_soundRestarts = 0;
        auto s = Clock::now();
        raw.Send(bytes);
        while (g_pinRequests == marks && Clock::now() - s < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (g_pinRequests > marks) b.ms = msSince(s);
        b.encoderRestarts = g_encoderRestarts;
        b.soundRestarts = g_soundRestarts;
    }
    TraceSetHook(nullptr, nullptr);
    CorvelinStopCast();
    raw.Close();
    pulse.Stop();

    CorvelinDeinit();
    stop = true;
    video.join();
    close(vfd);

    std::vector<double> lat;
    {
        std::lock_guard<std::mutex> l(m);
        for (unsigned c = firstCounter; c < lastCounter; ++c) {
            int key = static_cast<int>(c & 0xFFFF);
            auto d = drawnAt.find(key);
            auto r = decodedAt.find(key);
            if (d != drawnAt.end() && r != decodedAt.end() && r->second >= d->second) {
                lat.push_back((r->second - d->second) * 1000.0);
            }
        }
    }
    long pics = pics1 - pics0;
    printf("cast_bench: %dx%d, %.1f s, screen changed %u times\n", kW, kH, elapsed,
           lastCounter - firstCounter);
    printf("pictures received and decoded: %ld (%.1f per second), decode errors %ld\n", pics,
           pics / elapsed, decodeErrors.load());
    printf("sender CPU (capture + encoder + connection threads): %.1f%% of a core, %.2f ms per "
           "picture\n",
           100.0 * (cpu1 - cpu0) / elapsed, pics ? 1000.0 * (cpu1 - cpu0) / pics : 0.0);
    printf("screen change to decoded picture: %zu of %u changes seen, p50 %.1f ms, p99 %.1f ms\n",
           lat.size(), lastCounter - firstCounter, Percentile(lat, 0.5), Percentile(lat, 0.99));
    for (size_t i = 0; i < floodFigures.size(); ++i) {
        const FloodFigures& fig = floodFigures[i];
        printf("window stop under a flood of %s: p50 %.1f ms, max %.1f ms; the start after it: "
               "p50 %.1f ms, max %.1f ms\n",
               floods[i].kind, Percentile(fig.stopMs, 0.5), Percentile(fig.stopMs, 1.0),
               Percentile(fig.startMs, 0.5), Percentile(fig.startMs, 1.0));
    }
    printf("encoder resets: after %llu changing ones in 3 s, the last one sent applied in "
           "%.1f ms\n",
           static_cast<unsigned long long>(resetsSent), resetCatchUpMs);
    for (const BacklogKind& b : backlogs) {
        printf("backlog of 2 MB in one write: %zu messages of %s worked off in %.0f ms, with %d "
               "encoder and %d sound restarts\n",
               b.messages, b.what, b.ms, b.encoderRestarts, b.soundRestarts);
    }
    std::error_code ec;
    std::filesystem::remove_all(binDir, ec);
    return 0;
}
