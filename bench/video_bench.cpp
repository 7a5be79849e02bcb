// Video pipeline benchmark on a private 1920x1080 Xvfb whose content changes every frame (an
// ffmpeg test picture drawn full screen through SDL2).
//
//   video_bench [seconds]      (default 20)
//
// 1. Stage times, measured from the outside on the live screen with the pipeline's own
//    pieces: grab (xcb_get_image), cursor (the two XFixes round trips), blend, convert
//    (ARGBToI420), scale (1080p to 720p box filter) and encode (ultrafast ABR 6144, 1080p and
//    720p). Median and 99th percentile in ms.
// 2. The recorder (capture thread + encoder thread) for the given time at EN_RES_1080P and at
//    EN_RES_720P, EN_SCALE_NATIVE, ABR 6144 (the core's defaults): pictures per second, process
//    CPU seconds per picture, bytes per second.
// 3. ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast -tune zerolatency -f null - on the
//    same display for the same time (as given, which encodes 4:4:4, and with -pix_fmt yuv420p
//    like ours): its CPU seconds per picture, and the ratio ours/ffmpeg.
// CPU figures are of the measured process alone; the X server's own work is not counted on
// either side.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "H264Enc.h"
#include "VidRecord.h"
#include "XcbWrapper.h"
#include "resolution.h"
#include "trace.h"

// The report goes to the original standard output; the pipeline's trace lines (which also
// go to standard output) are sent to /dev/null while the benchmark runs.
static FILE* g_rep = stdout;
#define OUT(...) fprintf(g_rep, __VA_ARGS__)

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Adds user and system time. SelfCpu and RunFfmpeg both go through here, so the two sides of the
// final ratio are counted in the same way.
double CpuSeconds(const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// RUSAGE_SELF covers every thread of this process but not its children, so Xvfb, the animator and
// ffmpeg stay out. The value grows from process start; callers need the difference of two
// readings.
double SelfCpu() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return CpuSeconds(r);
}

// Samples in milliseconds under one label. Print sorts them in place, so their order in time is
// lost afterwards.
struct Stat {
    const char* name;
    std::vector<double> v;
    void Print() {
        if (v.empty()) {
            OUT("  %-22s (no samples)\n", name);
            return;
        }
        std::sort(v.begin(), v.end());
        double med = v[v.size() / 2];
        // With 200 samples this is index 198, and the median above is index 100, the upper of the
        // two middle ones. The min keeps the index inside the vector.
        double p99 = v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
        OUT("  %-22s median %7.2f ms   p99 %7.2f ms   (%zu samples)\n", name, med, p99, v.size());
    }
};

// Returns in the parent at once, with -1 if the fork failed. A program that cannot be executed
// shows only later, as exit status 127, so callers must wait for the child to learn of it. Both
// output streams of the child go to outFile, or to /dev/null when it is null.
pid_t Spawn(const std::vector<std::string>& args, const char* outFile, int passFd = -1) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    int out = outFile ? open(outFile, O_WRONLY | O_CREAT | O_TRUNC, 0644) : devnull;
    dup2(out, 1);
    dup2(out, 2);
    // Keeps the child from holding copies of the parent's descriptors in this range, such as the
    // report stream or a pipe end; passFd is the one exception.
    for (int fd = 3; fd < 256; ++fd)
        if (fd != passFd) close(fd);
    // The pointers refer to the strings in args, which live until execvp replaces the process
    // image. The null entry ends the list.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would otherwise write the parent's pending text a second time.
    _exit(127);
}

// Asks with SIGTERM, polls for about 2 s (100 times 20 ms), then forces the end and reaps the
// child. The check for pid <= 0 matters: kill with -1 would signal every process the user may
// signal, and 0 the caller's own group. main passes -1 when the pipe could not be made.
void Kill(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Starts Xvfb on a free display (it writes the number to the pipe); returns ":N" or "".
std::string StartXvfb(pid_t* pid) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    *pid = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
                  "-nolisten", "tcp", "-noreset"},
                 "/tmp/video_bench_xvfb.log", fds[1]);
    // While the parent kept its own copy of the write end, a server that died early would never
    // produce end of file and the read below would block.
    close(fds[1]);
    char buf[32] = {};
    std::string num;
    auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        if (n <= 0) break;
        // The number may arrive in pieces; the newline marks it as complete. "99\n" is trimmed
        // below and returned as ":99".
        num.append(buf, static_cast<size_t>(n));
        if (num.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
    return num.empty() ? "" : ":" + num;
}

// ---- stage times from the outside ----
void StageTimes(int frames) {
    XcbCapture* cap = XcbCapture_Create();
    if (!cap) {
        OUT("stage times: no grabber\n");
        return;
    }
    const int W = cap->iWidth, H = cap->iHeight;
    // An I420 picture is a full Y plane and two quarter planes: 1920 x 1080 x 3 / 2 = 3110400
    // bytes.
    std::vector<uint8_t> i420(static_cast<size_t>(W) * H * 3 / 2);
    std::vector<uint8_t> small(1280 * 720 * 3 / 2);
    H264Enc* enc1080 = H264Enc_Create(W, H, EN_RC_ABR, 6144, 30, 60);
    H264Enc* enc720 = H264Enc_Create(1280, 720, EN_RC_ABR, 6144, 30, 60);
    Stat grab{"grab (get_image)", {}}, cursor{"cursor (2 round trips)", {}}, blend{"blend", {}},
        convert{"convert (ARGBToI420)", {}}, scale{"scale 1080p->720p", {}},
        e1080{"encode 1080p", {}}, e720{"encode 720p", {}};
    for (int i = 0; i < frames; ++i) {
        // Each time stamp ends one stage and starts the next. Freeing the replies and storing the
        // samples come after t7, so they are in no stage.
        auto t0 = Clock::now();
        xcb_get_image_reply_t* img = xcb_get_image_reply(
            cap->pConn,
            xcb_get_image(cap->pConn, XCB_IMAGE_FORMAT_Z_PIXMAP, cap->uRoot, 0, 0, W, H, 0xFFFFFFFF),
            nullptr);
        auto t1 = Clock::now();
        if (!img) continue;
        // Points into the reply, so img must stay allocated until the blend and the conversion are
        // done.
        uint8_t* px = xcb_get_image_data(img);
        // Each reply is awaited before the next request goes out, so the stage costs two full
        // round trips. The version reply is only timed and freed.
        xcb_xfixes_query_version_reply_t* ver = xcb_xfixes_query_version_reply(
            cap->pConn, xcb_xfixes_query_version(cap->pConn, 6, 0), nullptr);
        xcb_xfixes_get_cursor_image_reply_t* cur = xcb_xfixes_get_cursor_image_reply(
            cap->pConn, xcb_xfixes_get_cursor_image(cap->pConn), nullptr);
        auto t2 = Clock::now();
        if (cur)
            XcbCapture_BlendCursor(px, W, H, xcb_xfixes_get_cursor_image_cursor_image(cur), cur->width,
                                   cur->height, cur->x - cur->xhot, cur->y - cur->yhot);
        auto t3 = Clock::now();
        // Plane offsets in i420: U begins at W * H and V at W * H * 5 / 4, which is 2073600 and
        // 2592000 at 1080p. The source stride is in bytes, four per pixel.
        libyuv::ARGBToI420(px, W * 4, i420.data(), W, i420.data() + W * H, W / 2,
                           i420.data() + W * H * 5 / 4, W / 2, W, H);
        auto t4 = Clock::now();
        libyuv::I420Scale(i420.data(), W, i420.data() + W * H, W / 2, i420.data() + W * H * 5 / 4,
                          W / 2, W, H, small.data(), 1280, small.data() + 1280 * 720, 640,
                          small.data() + 1280 * 720 * 5 / 4, 640, 1280, 720, libyuv::kFilterBox);
        auto t5 = Clock::now();
        NalUnit* nals;
        int32_t count;
        if (enc1080) H264Enc_Process(enc1080, i420.data(), &nals, &count);
        auto t6 = Clock::now();
        if (enc720) H264Enc_Process(enc720, small.data(), &nals, &count);
        auto t7 = Clock::now();
        // xcb hands its replies over to the caller, who releases them with free; a null cursor
        // reply is harmless here.
        free(cur);
        free(ver);
        free(img);
        grab.v.push_back(Ms(t0, t1));
        cursor.v.push_back(Ms(t1, t2));
        blend.v.push_back(Ms(t2, t3));
        convert.v.push_back(Ms(t3, t4));
        scale.v.push_back(Ms(t4, t5));
        e1080.v.push_back(Ms(t5, t6));
        e720.v.push_back(Ms(t6, t7));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let the picture change
    }
    OUT("stage times on the live screen (%d frames, from the outside):\n", frames);
    for (Stat* s : {&grab, &cursor, &blend, &convert, &scale, &e1080, &e720}) s->Print();
    H264Enc_Destroy(enc1080);
    H264Enc_Destroy(enc720);
    XcbCapture_Destroy(cap);
}

// ---- the recorder ----
std::atomic<int64_t> g_pictures{0};
std::atomic<int64_t> g_bytes{0};
std::vector<double> g_intervals;  // ms between pictures, encoder thread only
// Meaningful only once g_pictures is above zero; OnEncoded checks that before using it.
Clock::time_point g_last;

// One call counts as one picture, however many units it brings; their sizes are summed.
void OnEncoded(NalUnit* nals, int32_t count) {
    int64_t b = 0;
    for (int i = 0; i < count; ++i) b += nals[i].size;
    auto now = Clock::now();
    // The first picture has no predecessor, so n pictures give n - 1 intervals. RunRecorder sets
    // g_pictures back to 0, which keeps the pause between two runs out of the samples.
    if (g_pictures.load() > 0) g_intervals.push_back(Ms(g_last, now));
    g_last = now;
    g_bytes += b;
    g_pictures += 1;
}

// Capture-side events seen in the trace: a full queue means the encoder fell behind.
std::atomic<int64_t> g_queueFull{0};
std::atomic<int64_t> g_grabFailed{0};
// Recognises events by the wording of the trace lines: if those texts change in the pipeline, the
// counters stay at zero without any error.
void CountTrace(const char* text, void*) {
    if (strstr(text, "The Queue is Full")) g_queueFull += 1;
    if (strstr(text, "get image failed")) g_grabFailed += 1;
}

// cpuPerPic is in seconds. Both fields stay 0 when the recorder fails to open or start.
struct RunResult {
    double pps = 0, cpuPerPic = 0;
};

RunResult RunRecorder(int resolution, double seconds) {
    RunResult res;
    g_pictures = 0;
    g_bytes = 0;
    g_intervals.clear();
    g_queueFull = 0;
    g_grabFailed = 0;
    TraceSetHook(CountTrace, nullptr);
    VidRecordParam p{};
    p.iEncoderType = EN_ENC_X264;
    p.iResolution = resolution;
    p.iScaleType = EN_SCALE_NATIVE;
    p.iRCType = EN_RC_ABR;
    p.iRCValue = 6144;
    p.iFrameRate = 30;
    p.iGop = 60;
    p.pfnEncodedFrame = OnEncoded;
    VidRecord* rec = VidRecord_Open(&p);
    if (!rec) {
        OUT("recorder: open failed\n");
        return res;
    }
    // Read now because the report is printed after the recorder has been destroyed.
    int encW = rec->pEncoder->stParam.iEncWidth, encH = rec->pEncoder->stParam.iEncHeight;
    // Taken after the open, so setting up the recorder is not charged to the pictures; starting
    // and stopping it are.
    double cpu0 = SelfCpu();
    auto t0 = Clock::now();
    if (VidRecord_Start(rec) != 0) {
        OUT("recorder: start failed\n");
        VidRecord_Destroy(rec);
        return res;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    VidRecord_Stop(rec);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = SelfCpu() - cpu0;
    VidRecord_Destroy(rec);
    int64_t n = g_pictures.load();
    res.pps = n / wall;
    // For example, 6 s of CPU for 600 pictures is 0.01 here and is printed as 10.00 ms.
    res.cpuPerPic = n ? cpu / n : 0;
    OUT("recorder %dx%d from 1920x1080, ABR 6144, %.1f s:\n", encW, encH, wall);
    OUT("  pictures encoded       %lld (%.2f per second)\n", static_cast<long long>(n), res.pps);
    OUT("  process CPU            %.2f s = %.2f cores, %.2f ms per picture\n", cpu, cpu / wall,
           res.cpuPerPic * 1000);
    OUT("  bytes produced         %.0f per second (%.0f kbit/s)\n", g_bytes.load() / wall,
           g_bytes.load() * 8 / wall / 1000);
    OUT("  queue full / failed grabs  %lld / %lld (a full queue: the encoder fell behind)\n",
        static_cast<long long>(g_queueFull.load()), static_cast<long long>(g_grabFailed.load()));
    TraceSetHook(nullptr, nullptr);
    Stat iv{"picture interval", g_intervals};
    iv.Print();
    return res;
}

// ---- ffmpeg for comparison ----
double RunFfmpeg(const std::string& display, double seconds, const std::vector<std::string>& extra,
                 const char* label) {
    const char* log = "/tmp/video_bench_ffmpeg.log";
    // ffmpeg applies options to the next file named: those before -i, including the time limit,
    // govern the grab, and those after it, including extra, govern the output.
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-f", "x11grab",
                                     "-framerate", "30", "-video_size", "1920x1080", "-t",
                                     std::to_string(seconds), "-i", display, "-c:v", "libx264",
                                     "-preset", "ultrafast", "-tune", "zerolatency"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-f", "null", "-"});
    auto t0 = Clock::now();
    pid_t pid = Spawn(args, log);
    int status = 0;
    rusage ru{};
    // wait4 returns the usage of this one child, while RUSAGE_CHILDREN would also add others
    // reaped earlier.
    wait4(pid, &status, 0, &ru);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::ifstream f(log);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    long frames = 0;
    // ffmpeg repeats its progress text, so the last match holds the final count. From "frame=  600
    // fps=30" strtol skips the padding and yields 600.
    for (size_t pos = text.find("frame="); pos != std::string::npos; pos = text.find("frame=", pos + 1))
        frames = strtol(text.c_str() + pos + 6, nullptr, 10);
    std::string fmt = "?";
    size_t v = text.find("Video: h264");
    if (v != std::string::npos) fmt = text.substr(v, text.find('\n', v) - v);
    double cpu = CpuSeconds(ru);
    OUT("ffmpeg x11grab + libx264 ultrafast zerolatency%s, %.1f s (exit %d):\n", label, wall,
           WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    OUT("  output                 %s\n", fmt.c_str());
    OUT("  pictures encoded       %ld (%.2f per second)\n", frames, frames / wall);
    OUT("  process CPU            %.2f s = %.2f cores, %.2f ms per picture\n", cpu, cpu / wall,
           frames ? cpu / frames * 1000 : 0.0);
    return frames ? cpu / frames : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // atof yields 0 for text that is no number, which then falls back to 20 s.
    double seconds = argc > 1 ? atof(argv[1]) : 20.0;
    if (seconds <= 0) seconds = 20.0;
    // Flushing and duplicating descriptor 1 must come before the dup2 below, or the report would
    // end up in /dev/null too.
    fflush(stdout);
    g_rep = fdopen(dup(1), "w");
    setvbuf(g_rep, nullptr, _IOLBF, 0);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);

    pid_t xvfb = -1;
    std::string display = StartXvfb(&xvfb);
    if (display.empty()) {
        OUT("Xvfb did not start\n");
        Kill(xvfb);
        return 1;
    }
    // Must precede the animator and the first grab: children inherit the environment, and the X
    // clients find their display there.
    setenv("DISPLAY", display.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    pid_t anim = Spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f",
                        "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-pix_fmt", "bgra",
                        "-window_fullscreen", "1", "-f", "sdl2", "animator"},
                       "/tmp/video_bench_animator.log");
    sleep(2);
    // WNOHANG returns 0 while the animator still runs. Its pid here means that it has ended and is
    // already reaped, so only Xvfb is left to kill.
    if (waitpid(anim, nullptr, WNOHANG) == anim) {
        OUT("the animator did not start (see /tmp/video_bench_animator.log)\n");
        Kill(xvfb);
        return 1;
    }
    OUT("Xvfb %s 1920x1080, animated; %ld CPUs\n", display.c_str(), sysconf(_SC_NPROCESSORS_ONLN));

    StageTimes(200);
    OUT("\n");
    RunResult r1080 = RunRecorder(EN_RES_1080P, seconds);
    OUT("\n");
    RunRecorder(EN_RES_720P, seconds);
    OUT("\n");
    double ffCpu = RunFfmpeg(display, seconds, {}, "");
    OUT("\n");
    // ffmpeg picks 4:4:4 for the BGR0 screen by default; the same chroma as ours for fairness
    double ffCpu420 = RunFfmpeg(display, seconds, {"-pix_fmt", "yuv420p"}, ", -pix_fmt yuv420p");
    // Below 1 means that the recorder needs less CPU per picture: 0.012 s against 0.015 s prints
    // 0.80. A 0.00 can also stand for a run that gave no figure.
    OUT("\nours/ffmpeg CPU per picture at 1080p: %.2f (ffmpeg as given), %.2f (ffmpeg yuv420p)\n",
        ffCpu > 0 ? r1080.cpuPerPic / ffCpu : 0.0, ffCpu420 > 0 ? r1080.cpuPerPic / ffCpu420 : 0.0);

    // The animator goes first because it is a client of this X server.
    Kill(anim);
    Kill(xvfb);
    return 0;
}
