// The window's own cost: the program's CPU while its window is open and idle for 10 s (no cast,
// no search), then its CPU per picture and its peak resident memory during a 20 s cast of a
// 1920x1080 screen that changes every frame, to the stand-in receiver on loopback; beside them
// the figures of cast_bench, which casts the same screen with the sender core alone. The cast
// is started as a user does: the manual mode, the address typed, Enter. Everything runs in a
// private network namespace; the program gets no sound server (video only, as cast_bench).
// Prints its figures and asserts nothing. Goals: idle under 1 % of a core; a cast costs the
// program under 10 % more CPU per picture than the core alone; under 120 MB resident.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "proc_stats.h"
#include "receiver.h"
#include "wait_until.h"
#include "xvfb_fixture.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const int kW = 1920, kH = 1080;
const int kWinW = 360, kWinH = 600;  // the window, centred on the screen
const int kWinX = (kW - kWinW) / 2, kWinY = (kH - kWinH) / 2;
const double kIdleSeconds = 10.0, kCastSeconds = 20.0;

// VmHWM (peak resident set) of a process in MB.
double PeakResidentMb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

int Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

void Click(int x, int y) {
    Sh("xdotool mousemove " + std::to_string(kWinX + x) + " " + std::to_string(kWinY + y) + " click 1");
}

// A number in a line of text after a marker, or -1.
double NumberAfter(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    return at == std::string::npos ? -1 : atof(text.c_str() + at + marker.size());
}

}  // namespace

int main() {
    if (!EnterPrivateNetns()) {
        fprintf(stderr, "cannot enter a private network namespace (run as root)\n");
        return 1;
    }
    // the installed layout in a temporary base folder
    char tmpl[] = "/tmp/plx-appbench-XXXXXX";
    std::string binDir = mkdtemp(tmpl);
    chmod(binDir.c_str(), 01777);
    std::error_code ec;
    fs::copy_file(PLX_PROGRAM, binDir + "/plorimax", ec);
    for (const char* qm : {"en_US.qm", "zh_CN.qm"}) fs::copy_file(std::string(PLX_QM_DIR) + "/" + qm, binDir + "/" + qm, ec);
    fs::copy_file(std::string(PLX_SOURCE) + "/qml/plorimax.ico", binDir + "/plorimax.ico", ec);

    XvfbOptions xo;
    xo.display = 600 + getpid() % 300;
    XvfbServer x(xo);
    if (!x.ok()) {
        fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
        return 1;
    }
    x.SetDisplayEnv();
    std::vector<std::vector<uint32_t>> patterns;
    for (uint32_t s = 0; s < 4; ++s) patterns.push_back(MakeTestPattern(kW, kH, s));
    x.PutRootImage(patterns[0].data(), kW, kH);

    ReceiverOptions ro;
    ro.keepPictures = 0;
    ro.keepStreamBytes = 0;
    StandInReceiver rx(ro);
    if (!rx.Start()) return 1;

    std::string log = binDir + "/program.log";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
        setenv("PLORIMAX_BIN_DIR", binDir.c_str(), 1);
        setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);  // video only
        execl((binDir + "/plorimax").c_str(), "plorimax", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string geometry = std::to_string(kWinW) + "x" + std::to_string(kWinH) + "+" +
                                 std::to_string(kWinX) + "+" + std::to_string(kWinY);
    // figures of a program without its window would mean nothing
    if (!WaitUntil([&] { return Sh("xwininfo -root -children | grep -qF ' " + geometry + " '") == 0; },
                   60, 100)) {
        fprintf(stderr, "the window did not appear; program output in %s\n", log.c_str());
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up done, first paints over

    // idle: the window open, nothing pressed
    double idle0 = ThreadCpuSeconds(pid);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    double idleElapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    double idleCpu = ThreadCpuSeconds(pid) - idle0;
    double idleHwm = PeakResidentMb(pid);

    // the cast, started from the window
    Click(267, 60);  // "manual"
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Sh("xdotool type --delay 50 127.0.0.1");
    Sh("xdotool key Return");
    if (!rx.WaitForPictures(5, 30000)) {
        fprintf(stderr, "the cast did not start; program output in %s\n", log.c_str());
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    Sh("xdotool mousemove 5 5");  // the pointer off the window
    unsigned counter = 0;
    auto draw = [&] { x.PutRootImage(patterns[counter++ % patterns.size()].data(), kW, kH); };
    auto warm = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < warm) {
        draw();
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    const std::vector<std::string> core = {"video capture", "video encoder", "tcp connection"};
    double cpu0 = ThreadCpuSeconds(pid), core0 = ThreadCpuSeconds(pid, core);
    int64_t pics0 = rx.Report().picturesDecoded;
    t0 = Clock::now();
    auto next = t0;
    while (Clock::now() - t0 < std::chrono::duration<double>(kCastSeconds)) {
        draw();
        next += std::chrono::milliseconds(33);
        std::this_thread::sleep_until(next);
    }
    double castElapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = ThreadCpuSeconds(pid) - cpu0, coreCpu = ThreadCpuSeconds(pid, core) - core0;
    int64_t pics = rx.Report().picturesDecoded - pics0;
    double hwm = PeakResidentMb(pid);

    Click(340, 20);  // close the window
    int status = 0;
    auto quit = Clock::now() + std::chrono::seconds(20);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::now() > quit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    rx.Stop();

    double perPic = pics ? 1000.0 * cpu / double(pics) : 0;
    double corePerPic = pics ? 1000.0 * coreCpu / double(pics) : 0;
    const char* backend = getenv("QT_QUICK_BACKEND");
    printf("app_bench: Qt Quick scene graph: %s\n", backend && *backend ? backend : "the program's default (software)");
    printf("app_bench: window open and idle %.1f s: %.2f%% of a core (peak resident %.1f MB)\n", idleElapsed,
           100.0 * idleCpu / idleElapsed, idleHwm);
    printf("app_bench: %dx%d cast from the window, %.1f s: %lld pictures decoded (%.1f per second)\n", kW, kH,
           castElapsed, static_cast<long long>(pics), double(pics) / castElapsed);
    printf("  program CPU: %.1f%% of a core, %.2f ms per picture\n", 100.0 * cpu / castElapsed, perPic);
    printf("    of it the core's capture + encoder + connection threads: %.2f ms per picture; the rest "
           "(window, event loop, other threads): %.2f ms per picture\n",
           corePerPic, perPic - corePerPic);
    printf("  program peak resident memory: %.1f MB\n", hwm);
    fflush(stdout);
    fs::remove_all(binDir, ec);

    // the core alone, on the same kind of screen
    printf("--- cast_bench (the sender core alone):\n");
    fflush(stdout);
    std::string out;
    struct rusage ru {};
    int fds[2];
    if (pipe(fds) == 0) {
        pid_t b = fork();
        if (b == 0) {
            dup2(fds[1], 1);
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
            close(fds[0]);
            execl(PLX_CAST_BENCH, "cast_bench", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[1024];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int st = 0;
        if (b > 0) wait4(b, &st, 0, &ru);
    }
    size_t from = out.find("cast_bench:");  // its summary, without the core's trace lines
    printf("%s", from == std::string::npos ? out.c_str() : out.c_str() + from);
    printf("  cast_bench peak resident memory (with the stand-in receiver and its decoder): %.1f MB\n",
           ru.ru_maxrss / 1024.0);
    double benchPerPic = NumberAfter(out, "of a core, ");
    if (benchPerPic > 0 && pics > 0) {
        printf("--- the window's cost in a cast: %.2f ms per picture for the program against %.2f ms for the "
               "core alone: %+.1f%% (goal: under +10%%)\n",
               perPic, benchPerPic, 100.0 * (perPic - benchPerPic) / benchPerPic);
    }
    printf("--- goals: idle under 1%% of a core (%.2f%%), under 120 MB resident (%.1f MB)\n",
           100.0 * idleCpu / idleElapsed, hwm);
    return 0;
}
