// The program ended from outside while it casts to a typed address: a termination, interrupt
// or hang-up signal ends it as its close button does (stop messages to the receiver, the
// receiver list saved, the lock file gone, status 0), and after a kill the list still holds
// the typed receiver. A hang-up or interrupt that was ignored when the program started (nohup,
// a background job) stays ignored. The whole test process, the program included, lives in a network
// namespace of its own (NETNS), where the stand-in receiver listens on 127.0.0.1; the program
// runs on a private Xvfb and PulseAudio and is driven through its window with xdotool.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ctrlmsg.h"
#include "main_window_layout.h"
#include "program_process.h"
#include "pulse_fixture.h"
#include "receiver.h"
#include "timing.h"
#include "wait_until.h"
#include "xvfb_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace window_layout;

const char* const kTyped = "127.0.0.1";

int Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0 ? 0 : -1; }

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Click(Pt p) {
    Sh("xdotool mousemove " + std::to_string(kWinX + p.x) + " " + std::to_string(kWinY + p.y) + " click 1");
    Sleep(400);
}

// The pointer rests on the title text, inside the window, where the keys then go.
void Park() {
    Sh("xdotool mousemove " + std::to_string(kWinX + kTitle.x) + " " + std::to_string(kWinY + kTitle.y));
    Sleep(300);
}

// A base folder of one run, removed afterwards.
struct BinDir {
    std::string path;
    BinDir() {
        char tmpl[] = "/tmp/plx-end-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~BinDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    std::string file(const char* name) const { return path + "/" + name; }
};

// The signal that ends the run; ignoredAtStart: the program starts with it ignored, so it
// changes nothing and SIGTERM ends the run.
struct EndCase {
    int sig;
    bool ignoredAtStart;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << sigabbrev_np(c.sig) << (c.ignoredAtStart ? " ignored at start" : "");
}

// Whether the signal's bit is set in a mask line ("SigIgn:", "SigCgt:") of the process's status.
bool InSignalMask(pid_t pid, const std::string& field, int sig) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, field.size(), field) == 0)
            return (std::stoull(line.substr(field.size()), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

// One display, sound server and receiver for every run.
class ProgramEnd : public ::testing::TestWithParam<EndCase> {
protected:
    static void SetUpTestSuite() {
        x_ = new XvfbServer();
        if (!x_->ok()) return;
        x_->SetDisplayEnv();
        pulse_ = new PulseFixture();
        if (!pulse_->Start() || pulse_->LoadNullSink("cast_sink") < 0 || !pulse_->SetDefaultSink("cast_sink") ||
            !pulse_->StartSilenceFeeder("cast_sink"))
            return;
        rx_ = new StandInReceiver();
        if (!rx_->Start()) return;
        ready_ = true;
    }
    static void TearDownTestSuite() {
        delete rx_;
        delete pulse_;
        delete x_;
    }

    std::string Log() const { return "\n--- program output (last lines):\n" + LastLines(log_); }
    static std::string LastLines(const std::string& path) {
        std::string all = ReadFile(path);
        return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
    }

    static XvfbServer* x_;
    static PulseFixture* pulse_;
    static StandInReceiver* rx_;
    static bool ready_;
    std::string log_;
};
XvfbServer* ProgramEnd::x_ = nullptr;
PulseFixture* ProgramEnd::pulse_ = nullptr;
StandInReceiver* ProgramEnd::rx_ = nullptr;
bool ProgramEnd::ready_ = false;

TEST_P(ProgramEnd, TypedReceiverSurvivesTheEnd) {
    const EndCase c = GetParam();
    ASSERT_TRUE(ready_) << "Xvfb, PulseAudio and the stand-in receiver";
    BinDir bin;
    ASSERT_FALSE(bin.path.empty());
    log_ = bin.path + ".log";
    struct RemoveLog {
        std::string path;
        ~RemoveLog() { unlink(path.c_str()); }
    } removeLog{log_};

    ProgramProcess program;
    if (c.ignoredAtStart) program.IgnoreAtStart({c.sig});
    ASSERT_TRUE(program.Start(PLX_PROGRAM, bin.path, log_));
    const std::string geometry = " " + std::to_string(kWinW) + "x" + std::to_string(kWinH) + "\\+" +
                                 std::to_string(kWinX) + "\\+" + std::to_string(kWinY) + " ";
    ASSERT_TRUE(WaitUntil([&] { return Sh("xwininfo -root -children | grep -qE '" + geometry + "'") == 0; },
                          TimeBound(60), 200))
        << "no window centred on the screen" << Log();
    Sleep(TimeBoundMs(1.5));  // the first paint

    // a tone that lasts through the cast below, so that sound goes out (silence is not sent);
    // then the address typed into the manual list's address row, confirmed with Enter
    ASSERT_TRUE(pulse_->Play("cast_sink", SinePcm(1000.0, 12000, 44100 * static_cast<int>(TimeBound(40)))));
    ReceiverReport before = rx_->Report();
    Click(kManualButton);
    Park();
    Sh(std::string("xdotool type --delay 80 ") + kTyped);
    Sh("xdotool key Return");
    ASSERT_TRUE(rx_->WaitForConnections(before.connections + 1, TimeBoundMs(20)))
        << "Enter started no cast" << Log();
    ASSERT_TRUE(rx_->WaitForPictures(before.picturesDecoded + 5, TimeBoundMs(30))) << "no pictures" << Log();
    ASSERT_TRUE(rx_->WaitForAudioPackets(before.audioPackets + 20, TimeBoundMs(20))) << "no sound" << Log();
    // listed and saved while the program runs
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(bin.file("hostname.info")).find(kTyped) != std::string::npos; },
                          TimeBound(10), 50))
        << ReadFile(bin.file("hostname.info"));

    ReceiverReport cast = rx_->Report();
    int sig = c.sig;
    // ignored as it was at the start, or caught by the program's handler
    if (sig != SIGKILL) {
        EXPECT_TRUE(InSignalMask(program.pid(), c.ignoredAtStart ? "SigIgn:" : "SigCgt:", sig));
    }
    if (c.ignoredAtStart) {
        ASSERT_TRUE(program.Signal(sig));
        // room for an end that must not come
        EXPECT_FALSE(program.Wait(TimeBound(2))) << "the ignored signal ended the program" << Log();
        ASSERT_TRUE(rx_->WaitForPictures(cast.picturesDecoded + 10, TimeBoundMs(30)))
            << "no pictures after it" << Log();
        EXPECT_EQ(rx_->Report().CountId(EN_MSG_VSTOP_SHARE), cast.CountId(EN_MSG_VSTOP_SHARE));
        cast = rx_->Report();
        sig = SIGTERM;
    }
    ASSERT_TRUE(program.Signal(sig));
    ASSERT_TRUE(program.Wait(TimeBound(30))) << "the program still runs" << Log();
    if (sig == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(program.status()) && WTERMSIG(program.status()) == SIGKILL) << program.status();
    } else {
        ASSERT_TRUE(WIFEXITED(program.status())) << "status " << program.status() << Log();
        EXPECT_EQ(WEXITSTATUS(program.status()), 0) << Log();
        EXPECT_TRUE(rx_->WaitForMessages(EN_MSG_VSTOP_SHARE, cast.CountId(EN_MSG_VSTOP_SHARE) + 1, TimeBoundMs(5)))
            << "no video-stop message" << Log();
        EXPECT_TRUE(rx_->WaitForMessages(EN_MSG_ASTOP_SHARE, cast.CountId(EN_MSG_ASTOP_SHARE) + 1, TimeBoundMs(5)))
            << "no audio-stop message" << Log();
        EXPECT_FALSE(fs::exists(bin.file("Corvelin.lock")));
    }
    std::string list = ReadFile(bin.file("hostname.info"));
    EXPECT_NE(list.find(std::string("\"") + kTyped + "\""), std::string::npos) << list;
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramEnd,
                         ::testing::Values(EndCase{SIGTERM, false}, EndCase{SIGINT, false}, EndCase{SIGHUP, false},
                                           EndCase{SIGKILL, false}, EndCase{SIGHUP, true}, EndCase{SIGINT, true}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                             return std::string(sigabbrev_np(info.param.sig)) +
                                    (info.param.ignoredAtStart ? "IgnoredAtStart" : "");
                         });

}  // namespace
