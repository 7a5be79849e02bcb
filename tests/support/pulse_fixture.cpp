/*
 * Runs a private PulseAudio server in a temporary folder and points this process's environment at
 * it, so that sound code under test talks to that server. The server is controlled and fed through
 * the command-line clients pactl, pacat and parec, each started by one fork-and-exec helper.
 * Start() comes first; a non-empty dir_ marks the fixture as started, and the calls that launch
 * clients refuse to work without it. Stop() ends clients and server, restores the environment and
 * removes the folder, and the destructor calls it. The functions at the end make and measure
 * 16-bit stereo sound for these streams.
 */
#include "pulse_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "wait_until.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Everything the child needs is built before fork(): after it only async-signal-safe calls.
struct ExecSpec {
    // The first entry is also the file to execute; PATH is not searched, so callers resolve it
    // with Which().
    std::vector<std::string> args;
    std::vector<std::string> env;  // empty: inherit the current environment
    int stdinFd = -1;              // -1: /dev/null
    int stdoutFd = -1;             // -1: the log file
    std::string logPath;
};

// Returns the child's pid, or -1 when fork() failed. A program that cannot be executed shows up
// later as exit status 127. The caller keeps ownership of stdinFd and stdoutFd and closes its own
// copies.
pid_t Spawn(const ExecSpec& spec) {
    std::vector<char*> argv;
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char** env = spec.env.empty() ? environ : envp.data();
    // Appending lets several clients share one log without overwriting each other. The descriptors
    // close on exec, while the copies dup2() makes do not, so the program gets just 0, 1 and 2
    // from here.
    int logFd = open(spec.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The child dies with the thread that started it, so nothing outlives a crashed test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (getppid() != parent) _exit(127);
        // A blocked signal mask survives both fork and exec, so the program would otherwise start
        // with the test thread's mask.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = spec.stdinFd >= 0 ? spec.stdinFd : nullFd;
        int out = spec.stdoutFd >= 0 ? spec.stdoutFd : logFd;
        if (in >= 0) dup2(in, 0);
        if (out >= 0) dup2(out, 1);
        if (logFd >= 0) dup2(logFd, 2);
        execve(argv[0], argv.data(), env);
        _exit(127);
    }
    if (logFd >= 0) close(logFd);
    if (nullFd >= 0) close(nullFd);
    return pid;
}

// Waits for the child up to timeoutMs; kills it after that. True when it exited with 0.
bool Reap(pid_t pid, int timeoutMs, bool* exited = nullptr) {
    // `exited` tells whether the child ended by itself, whatever its status; the return value also
    // demands exit code 0. A child that crashed therefore gives exited = true and a false result.
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // There is no such child to wait for, for example because it was reaped before. It counts
        // as ended, not as successful.
        if (r < 0) {
            if (exited) *exited = true;
            return false;
        }
        // Tested after waitpid(), so even a timeout of 0 gives a child that has already ended its
        // real result.
        if (Clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            if (exited) *exited = false;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (exited) *exited = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// SIGKILL also ends a process stopped by FreezeServer(). The pid is reset through the reference,
// so a repeated call does nothing and cannot hit a process that reuses the number.
void KillAndReap(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// Connecting proves that something listens; the socket file alone may remain after its server was
// killed.
bool CanConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// execve() needs a path. When no folder has the program, the bare name is returned, and running it
// normally ends in status 127.
std::string Which(const char* prog) {
    for (const char* d : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        std::string p = std::string(d) + prog;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return prog;
}

// Low byte first whatever the host's byte order: -2 is 0xFFFE and is stored as FE FF.
void PutLE16(std::vector<uint8_t>& v, size_t at, int16_t s) {
    v[at] = static_cast<uint8_t>(s & 0xff);
    v[at + 1] = static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff);
}

}  // namespace

struct PulseFixture::Player {
    pid_t pid = -1;
};

PulseFixture::PulseFixture() = default;

PulseFixture::~PulseFixture() { Stop(); }

bool PulseFixture::Start(std::string* why) {
    // The reason is a finished string before Stop() runs, so the cleanup cannot change the errno
    // text in it.
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        Stop();
        return false;
    };
    if (!dir_.empty()) return fail("already started");
    // mkdtemp() writes the chosen name into this array. The short path matters too: with /native
    // it has 28 characters, well inside the 108 bytes Linux gives a unix socket address.
    char tmpl[] = "/tmp/plx-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) return fail(std::string("mkdtemp: ") + strerror(errno));
    dir_ = tmpl;
    const std::string socketPath = dir_ + "/native";
    address_ = "unix:" + socketPath;

    ExecSpec spec;
    spec.logPath = dir_ + "/pulse.log";
    // With -n the default startup script is skipped, so the server begins with only the socket
    // module and no sink until LoadNullSink(). It must stay in the foreground, since server_ has
    // to be the pid of the server itself, and it must not exit when no client is connected.
    spec.args = {Which("pulseaudio"),
                 "-n",
                 "--daemonize=no",
                 "--exit-idle-time=-1",
                 "--disallow-exit",
                 "--use-pid-file=no",
                 "--realtime=no",
                 "--high-priority=no",
                 "--log-target=stderr",
                 "-L",
                 "module-native-protocol-unix auth-anonymous=1 socket=" + socketPath};
    // The server's own files stay in the folder; no X display or session bus is touched.
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // The variables skipped here include those set again below, so the new environment holds
        // no name twice.
        std::string key = kv.substr(0, kv.find('='));
        if (key == "DISPLAY" || key == "HOME" || key == "DBUS_SESSION_BUS_ADDRESS" ||
            key.rfind("XDG_", 0) == 0 || key.rfind("PULSE_", 0) == 0)
            continue;
        spec.env.push_back(kv);
    }
    spec.env.push_back("HOME=" + dir_);
    spec.env.push_back("XDG_RUNTIME_DIR=" + dir_);
    spec.env.push_back("XDG_CONFIG_HOME=" + dir_ + "/config");
    spec.env.push_back("PULSE_STATE_PATH=" + dir_ + "/state");
    spec.env.push_back("PULSE_RUNTIME_PATH=" + dir_ + "/runtime");
    // Nothing listens at this path, so a connection to the session bus fails instead of reaching
    // the user's.
    spec.env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus");
    server_ = Spawn(spec);
    if (server_ < 0) return fail(std::string("fork: ") + strerror(errno));

    auto end = Clock::now() + std::chrono::milliseconds(TimeBoundMs(10.0));
    while (!CanConnect(socketPath)) {
        int status;
        // This call has already reaped the server, so the pid is forgotten before fail() runs
        // Stop(), which would otherwise signal it.
        if (waitpid(server_, &status, WNOHANG) == server_) {
            server_ = -1;
            return fail("pulseaudio exited; see " + spec.logPath);
        }
        if (Clock::now() >= end) return fail("pulseaudio did not answer; see " + spec.logPath);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Changed only once the server answers, so a failed start leaves the test's environment alone.
    // Clients started later with an empty spec.env inherit these values.
    const std::pair<const char*, std::string> vars[] = {
        {"PULSE_SERVER", address_}, {"XDG_RUNTIME_DIR", dir_}, {"PULSE_COOKIE", dir_ + "/cookie"}};
    for (const auto& v : vars) {
        const char* old = getenv(v.first);
        // A null pointer records that the variable was not set, which differs from set but empty;
        // RestoreEnv() removes it in that case.
        savedEnv_.emplace_back(v.first, old ? std::make_unique<std::string>(old) : nullptr);
        setenv(v.first, v.second.c_str(), 1);
    }
    envSet_ = true;
    return true;
}

void PulseFixture::RestoreEnv() {
    if (!envSet_) return;
    for (const auto& v : savedEnv_) {
        if (v.second)
            setenv(v.first.c_str(), v.second->c_str(), 1);
        else
            unsetenv(v.first.c_str());
    }
    savedEnv_.clear();
    envSet_ = false;
}

// Cuts the sound off; WaitPlayers() is the call that lets it play to its end.
void PulseFixture::StopPlayers() {
    for (auto& p : players_) {
        if (p->pid > 0) KillAndReap(p->pid);
    }
    players_.clear();
}

// Clients end before their server, and the folder goes last because the processes write their logs
// and state there. Each step does nothing when its part is absent, so this also cleans up after a
// half-finished Start(). remove_all() gets an error code so that a file system error does not
// throw out of the destructor.
void PulseFixture::Stop() {
    StopPlayers();
    StopSilenceFeeder();
    KillAndReap(server_);
    RestoreEnv();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
    address_.clear();
}

// Environment, folder and address stay as they are, so clients keep looking for a server that has
// gone.
void PulseFixture::KillServer() { KillAndReap(server_); }

// A stopped server keeps its connections open but answers nothing until ThawServer().
bool PulseFixture::FreezeServer() { return server_ > 0 && kill(server_, SIGSTOP) == 0; }

bool PulseFixture::ThawServer() { return server_ > 0 && kill(server_, SIGCONT) == 0; }

// A killed but unreaped process still accepts signal 0, so the connection is tried as well. A
// frozen server still counts as running while its listen queue has room, as the kernel accepts the
// connection for it.
bool PulseFixture::ServerRunning() const {
    return server_ > 0 && kill(server_, 0) == 0 && CanConnect(dir_ + "/native");
}

// Runs one pactl command and gathers its standard output. `out` receives whatever was read even
// when the command failed; it stays untouched only if the command could not be started.
bool PulseFixture::Pactl(const std::vector<std::string>& args, std::string* out) {
    if (dir_.empty()) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    ExecSpec spec;
    spec.logPath = dir_ + "/clients.log";
    spec.args.push_back(Which("pactl"));
    spec.args.push_back("--server=" + address_);
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.stdoutFd = fds[1];
    pid_t pid = Spawn(spec);
    // The write end must be closed here: end of file comes only when no process holds it open any
    // more.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    std::string text;
    auto end = Clock::now() + std::chrono::milliseconds(TimeBoundMs(10.0));
    for (;;) {
        // Worked out anew for each poll, so output that arrives in small pieces cannot stretch the
        // total time.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // The output has normally ended by now and the exit is near, so a shorter limit is enough; a
    // client that hangs is killed.
    bool ok = Reap(pid, TimeBoundMs(2.0));
    if (out) *out = text;
    return ok;
}

int PulseFixture::LoadNullSink(const std::string& sinkName) {
    std::string out;
    if (!Pactl({"load-module", "module-null-sink", "sink_name=" + sinkName, "rate=44100",
                "channels=2", "format=s16le", "sink_properties=device.description=" + sinkName},
               &out))
        return -1;
    // pactl prints the new module's index: "7" and a line break give 7. When no number could be
    // read, endp stays at the start and the result is -1.
    char* endp = nullptr;
    long idx = strtol(out.c_str(), &endp, 10);
    return endp == out.c_str() ? -1 : static_cast<int>(idx);
}

bool PulseFixture::UnloadModule(int moduleIndex) {
    return Pactl({"unload-module", std::to_string(moduleIndex)});
}

bool PulseFixture::SetDefaultSink(const std::string& sinkName) {
    return Pactl({"set-default-sink", sinkName});
}

static std::vector<std::string> PacatArgs(const std::string& server, const std::string& sink,
                                          int latencyMs) {
    // The sample format here is the one LoadNullSink() gives its sinks and SinePcm() writes: two
    // 16-bit samples, 4 bytes a frame.
    return {Which("pacat"),
            "--playback",
            "--raw",
            "--server=" + server,
            "--device=" + sink,
            "--format=s16le",
            "--rate=44100",
            "--channels=2",
            "--latency-msec=" + std::to_string(latencyMs)};
}

// Returns as soon as the player has been started, not when the sound has been heard; several
// players can run at once.
bool PulseFixture::Play(const std::string& sinkName, std::vector<uint8_t> pcm, int latencyMs) {
    if (dir_.empty()) return false;
    // The player reads the sound from a file, so nothing in the test process can hold it up.
    std::string path = dir_ + "/play-" + std::to_string(++playCount_) + ".raw";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The file lives on through the open descriptor and vanishes with its last user, even if the
    // test crashes.
    unlink(path.c_str());
    size_t off = 0;
    // write() may take only part of the data, so it continues from where the last call stopped.
    while (off < pcm.size()) {
        ssize_t n = write(fd, pcm.data() + off, pcm.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        off += static_cast<size_t>(n);
    }
    // The child shares this file offset; without the rewind it would start at the end and play
    // nothing.
    lseek(fd, 0, SEEK_SET);
    ExecSpec spec;
    spec.logPath = dir_ + "/clients.log";
    spec.args = PacatArgs(address_, sinkName, latencyMs);
    spec.stdinFd = fd;
    auto player = std::make_unique<Player>();
    player->pid = Spawn(spec);
    close(fd);
    if (player->pid < 0) return false;
    players_.push_back(std::move(player));
    return true;
}

// All players share one deadline: of 1000 ms, a first player that takes 700 leaves 300 for the
// next. Players still running after that are killed and make the result false. Their exit codes do
// not matter here, and an empty list gives true.
bool PulseFixture::WaitPlayers(int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool allDone = true;
    for (auto& p : players_) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        bool exited = false;
        Reap(p->pid, left > 0 ? left : 0, &exited);
        p->pid = -1;
        allDone = allDone && exited;
    }
    players_.clear();
    return allDone;
}

// Keeps an endless silent stream on the sink and returns true only after its monitor has delivered
// sound data. Only one feeder can run at a time.
bool PulseFixture::StartSilenceFeeder(const std::string& sinkName) {
    if (dir_.empty() || feeder_ > 0) return false;
    int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    if (zero < 0) return false;
    ExecSpec spec;
    spec.logPath = dir_ + "/clients.log";
    spec.args = PacatArgs(address_, sinkName, 10);
    spec.stdinFd = zero;
    feeder_ = Spawn(spec);
    close(zero);
    if (feeder_ <= 0) return false;
    // A sink loaded a moment ago may still be in its first long idle block, in which a new
    // record stream gets nothing for up to 2 s. Once the feeder is in, a suspend and resume
    // restarts the sink's rendering at the feeder's pace; ready once a probe recording gets
    // sound.
    auto until = Clock::now() + std::chrono::milliseconds(TimeBoundMs(5.0));
    bool running = false;
    // The feeder is in once the server lists a playback stream. When the time runs out the code
    // goes on, since the recording below decides the result.
    while (!running && Clock::now() < until) {
        std::string inputs;
        running = Pactl({"list", "short", "sink-inputs"}, &inputs) && !inputs.empty();
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Pactl({"suspend-sink", sinkName, "1"});
    Pactl({"suspend-sink", sinkName, "0"});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        StopSilenceFeeder();
        return false;
    }
    ExecSpec probe;
    probe.logPath = spec.logPath;
    // Records from the sink's monitor source, which carries what is played to the sink; the bytes
    // read are used only as proof that data flows.
    probe.args = {Which("parec"), "--raw", "--server=" + address_,
                  "--device=" + sinkName + ".monitor", "--latency-msec=20"};
    probe.stdoutFd = fds[1];
    pid_t pid = Spawn(probe);
    close(fds[1]);
    bool flowing = false;
    auto end = Clock::now() + std::chrono::milliseconds(TimeBoundMs(5.0));
    while (pid > 0 && !flowing) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[256];
        flowing = read(fds[0], buf, sizeof buf) > 0;
        if (!flowing) break;
    }
    close(fds[0]);
    // parec records until it is ended, so the probe is always killed, also after success.
    if (pid > 0) KillAndReap(pid);
    if (!flowing) StopSilenceFeeder();
    return flowing;
}

void PulseFixture::StopSilenceFeeder() { KillAndReap(feeder_); }

// Both channels get the same samples. At 44100 frames a second, 441 Hz has a period of 100 frames
// and peaks at frame 25. The amplitude must not exceed 32767, the largest 16-bit sample.
std::vector<uint8_t> SinePcm(double hz, int amplitude, int frames, int rate) {
    std::vector<uint8_t> v(static_cast<size_t>(frames) * 4);
    for (int i = 0; i < frames; ++i) {
        double s = amplitude * std::sin(2.0 * M_PI * hz * i / rate);
        auto q = static_cast<int16_t>(std::lround(s));
        PutLE16(v, static_cast<size_t>(i) * 4, q);
        PutLE16(v, static_cast<size_t>(i) * 4 + 2, q);
    }
    return v;
}

std::vector<uint8_t> SilencePcm(int frames) { return std::vector<uint8_t>(frames * 4u, 0); }

// Looks at the left channel only, from fromFrame on, to skip a start that should not count. A sine
// of amplitude 1000 has an rms of about 707. With no frames left both figures are 0.
ToneFigures MeasureTone(const std::vector<uint8_t>& pcm, size_t fromFrame) {
    size_t frames = pcm.size() / 4;
    int crossings = 0;
    double sum = 0;
    int16_t prev = 0;
    size_t n = 0;
    for (size_t f = fromFrame; f < frames; ++f) {
        int16_t s;
        memcpy(&s, pcm.data() + f * 4, 2);
        // The first frame has no predecessor, so it cannot be a crossing. Zero counts as positive,
        // so pure silence has none.
        if (f > fromFrame && ((prev < 0) != (s < 0))) ++crossings;
        prev = s;
        sum += double(s) * s;
        ++n;
    }
    ToneFigures t;
    t.rms = n ? std::sqrt(sum / n) : 0;
    // A period has two sign changes: 882 of them in 44100 frames, one second, give 441 Hz. The
    // sound must have that rate, as it is fixed here.
    t.hz = n ? crossings / 2.0 / (double(n) / 44100.0) : 0;
    return t;
}
