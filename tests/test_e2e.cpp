// The whole system as a user drives it: the installed program (in a temporary base folder) on a
// private Xvfb showing a known picture, a private PulseAudio playing a tone, and the stand-in
// receiver announcing itself by mDNS. The program runs in a network namespace of its own,
// joined by a veth pair to the test's namespace, where the receiver lives; it reaches the X
// server and the sound server through their socket files. xdotool clicks and types into the
// window at the places its layout gives; every step saves a picture of the window in the
// build folder and names itself when it fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ctrlmsg.h"
#include "h264decode.h"
#include "main_window_layout.h"
#include "program_process.h"
#include "pulse_fixture.h"
#include "receiver.h"
#include "timing.h"
#include "wait_until.h"
#include "xvfb_fixture.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using namespace window_layout;

// ---- the network -----------------------------------------------------------------------------
const char* const kReceiverName = "Living Room";
const char* const kReceiverIp = "10.250.9.2";
const char* const kProgramIp = "10.250.9.1";
const char* const kPin = "2580";

int Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0 ? 0 : -1; }

std::string Output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Checks here start processes or grab the screen: polled every 100 ms unless said otherwise.
// `seconds` as in the normal build, scaled.
bool WaitFor(const std::function<bool()>& pred, double seconds, int pollMs = 100) {
    return WaitUntil(pred, TimeBound(seconds), pollMs);
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The program's side: a named namespace joined to the test's own by a veth pair.
class ProgramNetns {
public:
    ProgramNetns() : name_("plxe2e" + std::to_string(getpid())) {
        ok_ = Sh("ip netns add " + name_) == 0 && Sh("ip -n " + name_ + " link set lo up") == 0 &&
              Sh("ip link add e2erx type veth peer name e2etx netns " + name_) == 0 &&
              Sh(std::string("ip addr add ") + kReceiverIp + "/24 dev e2erx") == 0 &&
              Sh("ip -n " + name_ + " addr add " + kProgramIp + "/24 dev e2etx") == 0 &&
              Sh("ip link set e2erx up") == 0 && Sh("ip -n " + name_ + " link set e2etx up") == 0 &&
              WaitFor([&] {
                  return Sh("ip -br link show e2erx | grep -q LOWER_UP") == 0 &&
                         Sh("ip -n " + name_ + " -br link show e2etx | grep -q LOWER_UP") == 0;
              }, 10);
    }
    ~ProgramNetns() { Sh("ip netns del " + name_); }
    bool ok() const { return ok_; }
    std::string path() const { return "/run/netns/" + name_; }

private:
    std::string name_;
    bool ok_ = false;
};

// ---- the screen --------------------------------------------------------------------------------
struct Rgb {
    int r, g, b;
};

// A grab of the window's area, straight from the X server.
class WindowGrab {
public:
    explicit WindowGrab(xcb_connection_t* c) {
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        auto* reply = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, kWinX, kWinY, kWinW, kWinH, ~0u), nullptr);
        if (!reply) return;
        const uint32_t* words = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply));
        if (xcb_get_image_data_length(reply) >= kWinW * kWinH * 4) px_.assign(words, words + kWinW * kWinH);
        free(reply);
    }
    bool ok() const { return !px_.empty(); }
    Rgb At(int x, int y) const {
        uint32_t w = px_[static_cast<size_t>(y) * kWinW + x];
        return {int((w >> 16) & 0xff), int((w >> 8) & 0xff), int(w & 0xff)};
    }
    // Mean absolute difference per channel over a rectangle.
    double DiffFrom(const WindowGrab& o, int x, int y, int w, int h) const {
        double sum = 0;
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i) {
                Rgb a = At(i, j), b = o.At(i, j);
                sum += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
            }
        return sum / (3.0 * w * h);
    }

private:
    std::vector<uint32_t> px_;
};

bool Near(Rgb a, Rgb b, int tol = 6) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}
constexpr Rgb kCurrentRow{0xC1, 0xE3, 0xFF}, kPinBody{0xEB, 0xEB, 0xEB};
constexpr Rgb kTitleBar{0x03, 0x6E, 0xB7}, kWhite{0xFF, 0xFF, 0xFF};

// The window as its first paint leaves it: the title bar's colour beside the title, and the
// empty list box white where the first two rows come.
bool FirstPaintShown(const WindowGrab& g) {
    return g.ok() && Near(g.At(240, 5), kTitleBar) && Near(g.At(kListX + 170, kListY + kRowH / 2), kWhite) &&
           Near(g.At(kListX + 170, kListY + kRowH + kRowH / 2), kWhite);
}

// The row-state images of the window's resources, as 60 x 60 RGBA (scaled like the window
// shows them), to tell which one a row shows.
struct StateImages {
    std::vector<std::string> names = {"stop.png", "play.png", "play_disable.png"};
    std::vector<std::vector<uint8_t>> rgba;
    bool Load(const std::string& qmlDir) {
        for (const auto& n : names) {
            std::string raw = Output("convert '" + qmlDir + "/" + n + "' -resize 60x60! -depth 8 rgba:-");
            if (raw.size() != 60 * 60 * 4) return false;
            rgba.emplace_back(raw.begin(), raw.end());
        }
        return true;
    }
    // The name of the image that the 60 x 60 spot centred at c shows (searched a pixel or two
    // around c, as the list box may sit half a pixel off), over the row's background `bg`.
    std::string Classify(const WindowGrab& g, Pt c, Rgb bg) const {
        double best = 1e30;
        size_t bestIndex = 0;
        for (size_t k = 0; k < rgba.size(); ++k) {
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    double err = 0;
                    for (int y = 0; y < 60; ++y)
                        for (int x = 0; x < 60; ++x) {
                            const uint8_t* p = &rgba[k][(y * 60 + x) * 4];
                            double a = p[3] / 255.0;
                            Rgb s = g.At(c.x - 30 + dx + x, c.y - 30 + dy + y);
                            double er = p[0] * a + bg.r * (1 - a) - s.r;
                            double eg = p[1] * a + bg.g * (1 - a) - s.g;
                            double eb = p[2] * a + bg.b * (1 - a) - s.b;
                            err += er * er + eg * eg + eb * eb;
                        }
                    if (err < best) best = err, bestIndex = k;
                }
        }
        return names[bestIndex];
    }
};

// PSNR of the three planes over the pixels outside the window (which covers part of the
// screen in the cast).
double PsnrOutsideWindow(const I420Picture& want, const I420Picture& got) {
    if (want.width != got.width || want.height != got.height) return -1;
    const int m = 8;  // the window's edges blur a little in the encoding
    auto inside = [&](int x, int y, int scale) {
        return x >= (kWinX - m) / scale && x < (kWinX + kWinW + m) / scale && y >= (kWinY - m) / scale &&
               y < (kWinY + kWinH + m) / scale;
    };
    double se = 0;
    size_t n = 0;
    auto plane = [&](const uint8_t* a, const uint8_t* b, int w, int h, int scale) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (inside(x, y, scale)) continue;
                double d = double(a[y * w + x]) - b[y * w + x];
                se += d * d;
                ++n;
            }
    };
    plane(want.Y(), got.Y(), want.width, want.height, 1);
    plane(want.U(), got.U(), want.ChromaWidth(), want.ChromaHeight(), 2);
    plane(want.V(), got.V(), want.ChromaWidth(), want.ChromaHeight(), 2);
    double mse = se / double(n);
    return mse <= 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::string Squeeze(const std::string& s) {
    std::string out;
    for (char c : s)
        if (!isspace(static_cast<unsigned char>(c))) out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class E2E : public ::testing::Test {
protected:
    void Click(Pt p) {
        Sh("xdotool mousemove " + std::to_string(kWinX + p.x) + " " + std::to_string(kWinY + p.y) +
           " click 1");
        Sleep(400);
    }
    // The pointer rests on the title text: inside the window (so the cursor stays off the
    // compared parts of the cast picture) and on nothing that changes when hovered.
    void Park() {
        Sh("xdotool mousemove " + std::to_string(kWinX + kTitle.x) + " " + std::to_string(kWinY + kTitle.y));
        Sleep(300);
    }
    WindowGrab Grab() { return WindowGrab(conn_); }
    // Whether the current row's state image at c comes to show `name`: the window draws it after
    // the handler that changed it, on its own time.
    bool Shows(const StateImages& states, Pt c, const std::string& name) {
        return WaitFor([&] { return states.Classify(Grab(), c, kCurrentRow) == name; }, 5);
    }
    std::string Shot(const std::string& name) {
        char prefix[16];
        snprintf(prefix, sizeof prefix, "%02d-", ++shots_);
        std::string path = shotDir_ + "/" + prefix + name + ".png";
        Sh("import -window root -crop " + std::to_string(kWinW) + "x" + std::to_string(kWinH) + "+" +
           std::to_string(kWinX) + "+" + std::to_string(kWinY) + " +repage '" + path + "'");
        printf("screenshot: %s\n", path.c_str());
        fflush(stdout);
        return path;
    }
    // Text of a part of a window picture, read by OCR (enlarged, grey).
    std::string Ocr(const std::string& shot, int x, int y, int w, int h) {
        return Output("convert '" + shot + "' -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                   std::to_string(x) + "+" + std::to_string(y) +
                   " +repage -resize 400% -colorspace gray png:- | OMP_THREAD_LIMIT=1 tesseract stdin stdout --psm 6 2>/dev/null");
    }
    void Step(const char* name) {
        printf("=== e2e step %d: %s (%.1f s)\n", ++step_, name, Since(t0_));
        fflush(stdout);
    }
    std::string Log() { return "\n--- program output (last lines):\n" + Output("tail -30 '" + logPath_ + "'"); }

    xcb_connection_t* conn_ = nullptr;
    std::string shotDir_ = PLX_E2E_DIR;
    std::string logPath_ = std::string(PLX_E2E_DIR) + "/plorimax.log";
    int shots_ = 0;
    int step_ = 0;
    Clock::time_point t0_ = Clock::now();
};

TEST_F(E2E, UserDrivesTheWindow) {
    std::error_code ec;
    fs::create_directories(shotDir_, ec);
    for (const auto& e : fs::directory_iterator(shotDir_, ec))
        if (e.path().extension() == ".png") fs::remove(e.path(), ec);
    const std::string src = getenv("PLX_SOURCE_DIR") ? getenv("PLX_SOURCE_DIR") : PLX_SOURCE;

    Step("installed layout, X server, sound server, receiver, program");
    // the base folder as run.sh leaves it
    char tmpl[] = "/tmp/plx-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string binDir = tmpl;
    struct RemoveDir {
        std::string d;
        ~RemoveDir() {
            std::error_code e;
            fs::remove_all(d, e);
        }
    } removeBinDir{binDir};
    chmod(binDir.c_str(), 01777);
    struct Install {
        std::string from, name;
        mode_t mode;
    };
    for (const Install& f : {Install{PLX_PROGRAM, "plorimax", 0755}, Install{src + "/qml/plorimax.ico", "plorimax.ico", 0644},
                             Install{std::string(PLX_QM_DIR) + "/en_US.qm", "en_US.qm", 0644},
                             Install{std::string(PLX_QM_DIR) + "/zh_CN.qm", "zh_CN.qm", 0644}}) {
        std::string to = binDir + "/" + f.name;
        ASSERT_TRUE(fs::copy_file(f.from, to, fs::copy_options::overwrite_existing, ec)) << f.from << ": " << ec.message();
        chmod(to.c_str(), f.mode);
    }

    // the program reaches the server through its socket file: a number of its own, far above
    // the first free ones that servers started elsewhere try
    XvfbOptions xo;
    xo.display = 600 + getpid() % 300;
    XvfbServer x(xo);
    ASSERT_TRUE(x.ok()) << x.error();
    x.SetDisplayEnv();
    std::vector<uint32_t> picture = MakeTestPattern(kScreenW, kScreenH, 3);
    ASSERT_TRUE(x.PutRootImage(picture.data(), kScreenW, kScreenH));
    const I420Picture wantPicture = ScreenToI420(picture.data(), kScreenW, kScreenH);
    conn_ = xcb_connect(x.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn_));
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connHolder(conn_, xcb_disconnect);

    PulseFixture pulse;
    std::string why;
    ASSERT_TRUE(pulse.Start(&why)) << why;
    ASSERT_GE(pulse.LoadNullSink("cast_sink"), 0);
    ASSERT_TRUE(pulse.SetDefaultSink("cast_sink"));
    ASSERT_TRUE(pulse.StartSilenceFeeder("cast_sink"));

    StateImages states;
    ASSERT_TRUE(states.Load(src + "/qml")) << "the row-state images of " << src << "/qml";

    ProgramNetns netns;
    ASSERT_TRUE(netns.ok()) << "network namespaces joined by a veth pair";
    ReceiverOptions ro;
    ro.bindAddress = kReceiverIp;
    ro.announceName = kReceiverName;
    StandInReceiver rx(ro);
    ASSERT_TRUE(rx.Start());

    ProgramProcess program;
    ASSERT_TRUE(program.Start(PLX_PROGRAM, binDir, logPath_, netns.path()));
    std::string window;
    bool up = WaitFor([&] {
        window = Output("xwininfo -root -children | grep -E ' 360x600\\+780\\+240 '");
        return !window.empty();
    }, 60);
    ASSERT_TRUE(up) << "no 360x600 window centred on the screen" << Log();
    Park();
    // the rows that a search brings are told from this picture: it must show the painted window
    WindowGrab start = Grab();
    ASSERT_TRUE(WaitFor([&] { return FirstPaintShown(start = Grab()); }, 10)) << "the window is not painted" << Log();
    Shot("start");

    {
        Step("search: the receiver's row appears with its name and address");
        SCOPED_TRACE("step search");
        const int rowY = kListY;
        // An announcer that has just spoken may hold back its first answer, so a search can
        // miss it: as a user would, search again once the button is back (5 s; the wait below
        // only has to outlast that, and a slower build shows the row later too).
        auto clicked = Clock::now();
        bool row = false;
        for (int attempt = 1; attempt <= 3 && !row; ++attempt) {
            clicked = Clock::now();
            Click(kSearchButton);
            Park();
            row = WaitFor([&] { return Grab().DiffFrom(start, kListX + 2, rowY + 2, 340, kRowH - 4) > 8; }, 6.5, 250);
            printf("search %d: %s %.1f s after the click\n", attempt, row ? "a row appeared" : "no row",
                   Since(clicked));
        }
        ASSERT_TRUE(row) << "no row in the list after three searches" << Log();
        // the search button and the mode buttons come back 5 s after the click (later when slow)
        Sleep(static_cast<int>(std::max(0.0, TimeBound(6.0) - Since(clicked)) * 1000));
        Park();
        WindowGrab g = Grab();
        EXPECT_LT(g.DiffFrom(start, kListX + 2, rowY + kRowH + 2, 340, kRowH - 4), 2.0) << "a second row";
        std::string shot = Shot("search-found");
        auto ocrStart = Clock::now();
        std::string text = Squeeze(Ocr(shot, kListX + 80, rowY, 200, kRowH));
        printf("row text read back in %.1f s: %s\n", Since(ocrStart), text.c_str());
        EXPECT_NE(text.find(Squeeze(kReceiverName)), std::string::npos) << text;
        EXPECT_NE(text.find(kReceiverIp), std::string::npos) << text;
        EXPECT_EQ(rx.Report().connections, 0);
    }

    {
        Step("cast: the state image, twice; picture and tone reach the receiver");
        SCOPED_TRACE("step cast");
        // a tone that lasts through the steps below (silence is not sent)
        ASSERT_TRUE(pulse.Play("cast_sink", SinePcm(1000.0, 12000, 44100 * static_cast<int>(TimeBound(60)))));
        Pt state = StateImage(0, false);
        Park();
        bool current = Near(Grab().At(kListX + 6, kListY + 3), kCurrentRow);
        printf("row 0 is %sthe current row after the search\n", current ? "" : "not ");
        if (!current) {
            // The first click on another row's image only selects the row. A start would have
            // connected within the click's handler, before the selection is drawn.
            Click(state);
            Park();
            EXPECT_TRUE(WaitFor([&] { return Near(Grab().At(kListX + 6, kListY + 3), kCurrentRow); }, 5))
                << "the click did not select the row";
            EXPECT_EQ(rx.Report().connections, 0) << "the first click cast already";
        }
        Click(state);
        Park();
        ASSERT_TRUE(rx.WaitForConnections(1, TimeBoundMs(15))) << "no connection to the receiver" << Log();
        ASSERT_TRUE(rx.WaitForPictures(30, TimeBoundMs(40))) << "no pictures decoded" << Log();
        ASSERT_TRUE(rx.WaitForAudioPackets(200, TimeBoundMs(20))) << "no sound" << Log();
        // a still screen: the encoder refines the picture until it shows the screen closely
        double psnr = -1;
        int width = 0, height = 0;
        WaitFor([&] {
            std::vector<I420Picture> pics = rx.Pictures();
            if (pics.empty()) return false;
            width = pics.back().width;
            height = pics.back().height;
            psnr = PsnrOutsideWindow(wantPicture, pics.back());
            return psnr > 30.0;
        }, 20, 500);
        printf("picture %dx%d, PSNR outside the window %.1f dB\n", width, height, psnr);
        EXPECT_GT(psnr, 30.0);
        std::vector<uint8_t> pcm = rx.Pcm();
        ToneFigures tone = MeasureTone(pcm, 44100 / 2);
        printf("sound: %.0f Hz, RMS %.0f\n", tone.hz, tone.rms);
        EXPECT_GT(tone.rms, 3000.0);
        EXPECT_NEAR(tone.hz, 1000.0, 50.0);
        EXPECT_TRUE(Shows(states, state, "stop.png")) << "the row shows " << states.Classify(Grab(), state, kCurrentRow);
        Shot("casting");
    }

    {
        Step("PIN: the receiver asks, four digits on the keypad and OK, the new cast carries them");
        SCOPED_TRACE("step PIN");
        int before = rx.Report().connections;
        rx.SendMessage(StandInReceiver::OneByte(EN_MSG_NEED_INPUT_CODE));
        bool open = WaitFor([&] { return Near(Grab().At(kPinBodySpot.x, kPinBodySpot.y), kPinBody); }, 10, 200);
        Shot("pin-dialog");
        ASSERT_TRUE(open) << "no PIN dialog" << Log();
        for (const char* k = kPin; *k; ++k) Click(Key(*k));
        Park();
        Shot("pin-typed");
        Click(kPinOk);
        Park();
        bool recast = rx.WaitUntil([&](const ReceiverReport& r) {
            return r.connections > before && !r.hostInfos.empty() && r.hostInfos.back().connection == r.connections;
        }, TimeBoundMs(20));
        ASSERT_TRUE(recast) << "no new cast after the PIN" << Log();
        HostInfoFields hi = rx.Report().hostInfos.back().fields;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(hi.szPin), 4), kPin);
        int64_t pictures = rx.Report().picturesDecoded;
        EXPECT_TRUE(rx.WaitForPictures(pictures + 10, TimeBoundMs(30))) << "the new cast sends no pictures";
        EXPECT_TRUE(WaitFor([&] { return !Near(Grab().At(kPinBodySpot.x, kPinBodySpot.y), kPinBody); }, 5))
            << "the PIN dialog stayed open";
        EXPECT_TRUE(Shows(states, StateImage(0, false), "stop.png"))
            << "the row shows " << states.Classify(Grab(), StateImage(0, false), kCurrentRow);
        Shot("pin-cast");
    }

    {
        Step("settings menu: stop and start the audio sharing");
        SCOPED_TRACE("step audio sharing");
        ReceiverReport r = rx.Report();
        int stops = r.CountId(EN_MSG_ASTOP_SHARE), starts = r.CountId(EN_MSG_ASTART_SHARE);
        Click(kMenuButton);
        Shot("menu");
        Click(MenuEntry(0));
        Park();
        EXPECT_TRUE(rx.WaitForMessages(EN_MSG_ASTOP_SHARE, stops + 1, TimeBoundMs(10))) << "no audio-stop message";
        Click(kMenuButton);
        Shot("menu-audio-stopped");
        Click(MenuEntry(0));
        Park();
        EXPECT_TRUE(rx.WaitForMessages(EN_MSG_ASTART_SHARE, starts + 1, TimeBoundMs(10))) << "no audio-start message";
        uint64_t packets = rx.Report().audioPackets;
        EXPECT_TRUE(rx.WaitForAudioPackets(packets + 50, TimeBoundMs(10))) << "no sound after the restart";
    }

    {
        Step("settings menu: capture ratio 4:3");
        SCOPED_TRACE("step 4:3");
        Click(kMenuButton);
        Click(MenuEntry(2));
        Shot("ratio-menu");
        Click(RatioEntry(1));
        Park();
        bool size43 = rx.WaitUntil([](const ReceiverReport& r) {
            return !r.hostInfos.empty() && r.hostInfos.back().fields.iWidth == 1440 &&
                   r.hostInfos.back().fields.iHeight == 1080 && r.width == 1440 && r.height == 1080;
        }, TimeBoundMs(30));
        ReceiverReport r = rx.Report();
        EXPECT_TRUE(size43) << "pictures " << r.width << "x" << r.height << Log();
        Shot("ratio-4-3");
    }

    {
        Step("stop by the stop image: the receiver sees the stop messages");
        SCOPED_TRACE("step stop");
        ReceiverReport r = rx.Report();
        int astop = r.CountId(EN_MSG_ASTOP_SHARE), vstop = r.CountId(EN_MSG_VSTOP_SHARE);
        Click(StateImage(0, false));
        Park();
        EXPECT_TRUE(rx.WaitForMessages(EN_MSG_VSTOP_SHARE, vstop + 1, TimeBoundMs(10))) << "no video-stop message";
        EXPECT_TRUE(rx.WaitForMessages(EN_MSG_ASTOP_SHARE, astop + 1, TimeBoundMs(10))) << "no audio-stop message";
        EXPECT_TRUE(Shows(states, StateImage(0, false), "play.png"))
            << "the row still shows " << states.Classify(Grab(), StateImage(0, false), kCurrentRow);
        Shot("stopped");
    }

    {
        Step("manual: type the address, Enter casts; the receiver drops off, the window goes idle");
        SCOPED_TRACE("step manual");
        int before = rx.Report().connections;
        Click(kManualButton);
        Park();
        Shot("manual");
        Sh(std::string("xdotool type --delay 80 ") + kReceiverIp);
        Sh("xdotool key Return");
        ASSERT_TRUE(rx.WaitForConnections(before + 1, TimeBoundMs(15))) << "Enter started no cast" << Log();
        int64_t pictures = rx.Report().picturesDecoded;
        ASSERT_TRUE(rx.WaitForPictures(pictures + 10, TimeBoundMs(30))) << "no pictures" << Log();
        Pt state = StateImage(0, true);
        EXPECT_TRUE(Shows(states, state, "stop.png")) << "the row shows " << states.Classify(Grab(), state, kCurrentRow);
        Shot("manual-casting");
        rx.SetTicking(false);
        auto silent = Clock::now();
        bool idle = WaitFor([&] { return states.Classify(Grab(), state, kCurrentRow) == "play.png"; }, 30, 250);
        double took = Since(silent);
        printf("window idle %.1f s after the receiver's last keep-alive went out\n", took);
        ASSERT_TRUE(idle) << "the window still shows the cast" << Log();
        // tells the sender's 8 s silence timeout (whole seconds) from a cast that never drops
        EXPECT_LE(took, TimeBound(15.0));
        Shot("dropped-idle");
        rx.SetTicking(true);
    }

    {
        Step("close: exit status 0, lock file gone, list and settings files written");
        SCOPED_TRACE("step close");
        EXPECT_TRUE(fs::exists(binDir + "/Corvelin.lock"));
        Click(kQuitButton);
        ASSERT_TRUE(program.Wait(TimeBound(30))) << "the program still runs" << Log();
        ASSERT_TRUE(WIFEXITED(program.status())) << "status " << program.status() << Log();
        EXPECT_EQ(WEXITSTATUS(program.status()), 0) << Log();
        EXPECT_FALSE(fs::exists(binDir + "/Corvelin.lock"));
        std::string list = ReadFile(binDir + "/hostname.info");
        EXPECT_NE(list.find(kReceiverIp), std::string::npos) << list;
        std::string conf = ReadFile(binDir + "/plorimax.conf");
        // the 4:3 choice, kept for the next start
        std::vector<std::string> scale;
        std::istringstream lines(conf);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("ViewScale", 0) == 0) scale.push_back(line);
        EXPECT_EQ(scale, std::vector<std::string>{"ViewScale=1"}) << conf;
        printf("list file: %s\nsettings file: %s\n", list.c_str(), conf.c_str());
    }
    rx.Stop();
    printf("e2e: %d steps in %.1f s; screenshots in %s\n", step_, Since(t0_), shotDir_.c_str());
}

}  // namespace
