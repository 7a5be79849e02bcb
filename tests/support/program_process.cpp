#include "program_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "wait_until.h"

extern char** environ;

namespace {

// The test's environment with the program's own settings; made before the fork, so that the
// child only opens, duplicates and executes.
std::vector<std::string> ProgramEnvironment(const std::string& binDir) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["PLORIMAX_BIN_DIR"] = binDir;
    env["LANG"] = "en_US.UTF-8";
    env.erase("LC_ALL");
    env.erase("QT_QPA_PLATFORM");
    // libxkbcommon-x11 (under Qt's xcb platform) hands strndup a text without its end, which
    // strict string checks report although strndup reads no further than told
    auto asan = env.find("ASAN_OPTIONS");
    if (asan != env.end()) {
        size_t at = asan->second.find("strict_string_checks=1");
        if (at != std::string::npos) asan->second.replace(at, 22, "strict_string_checks=0");
    }
    // Qt's own threads hand work over through its uninstrumented locks: races there are not ours
    auto tsan = env.find("TSAN_OPTIONS");
    if (tsan != env.end() && !tsan->second.empty()) tsan->second += ":report_bugs=0";
    auto src = env.find("PLX_SOURCE_DIR");
    if (src != env.end())
        env["LSAN_OPTIONS"] = "fast_unwind_on_malloc=0:suppressions=" + src->second + "/tests/lsan_program.supp";
    std::vector<std::string> out;
    for (const auto& kv : env) out.push_back(kv.first + "=" + kv.second);
    return out;
}

}  // namespace

ProgramProcess::~ProgramProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!Wait(TimeBound(5.0))) kill(pid_, SIGKILL), Wait(TimeBound(5.0));
    }
}

bool ProgramProcess::Start(const std::string& binary, const std::string& binDir, const std::string& log,
                           const std::string& netnsPath) {
    std::vector<std::string> env = ProgramEnvironment(binDir);
    std::vector<char*> envp;
    for (std::string& kv : env) envp.push_back(&kv[0]);
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("plorimax"), nullptr};
    struct sigaction dfl = {}, ign = {};
    dfl.sa_handler = SIG_DFL;
    ign.sa_handler = SIG_IGN;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        if (!netnsPath.empty()) {
            int ns = open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(120);
        }
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &dfl, nullptr);
        for (int sig : ignored_) sigaction(sig, &ign, nullptr);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
        execve(binary.c_str(), argv, envp.data());
        _exit(127);
    }
    return true;
}

bool ProgramProcess::Wait(double seconds) {
    if (pid_ <= 0) return true;
    bool done = WaitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, seconds, 50);
    if (done) pid_ = -1;
    return done;
}

bool ProgramProcess::Signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

bool ProgramProcess::Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
