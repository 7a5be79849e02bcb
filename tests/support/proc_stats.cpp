/*
 * Counts threads and descriptors and sums threads' CPU time from the per-process folders under
 * /proc. One directory walk serves all of this: the caller passes a function that gets each
 * entry's name, says whether it counts and may collect values on the way. The waiting functions
 * repeat such a count until it is low enough or the time is up.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "timing.h"

namespace {

// Returns -1 when the folder cannot be opened, which keeps 0 as a real count.
template <typename Fn>
int CountEntries(const char* dir, Fn accept) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        n += accept(e->d_name) ? 1 : 0;
    }
    closedir(d);
    return n;
}

}  // namespace

// The kernel keeps at most 15 bytes of a thread's name, so a longer `name` matches nothing. A
// thread that ends during the walk reads as an empty name.
int CountThreadsNamed(const std::string& name) {
    return CountEntries("/proc/self/task", [&](const char* tid) {
        std::ifstream f(std::string("/proc/self/task/") + tid + "/comm");
        std::string comm;
        std::getline(f, comm);
        return comm == name;
    });
}

int CountThreads() {
    return CountEntries("/proc/self/task", [](const char*) { return true; });
}

namespace {

// With n at 0 or above, a count of -1 ends the wait at once and is returned.
int WaitCountDownTo(const std::function<int()>& count, int n) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(TimeBound(5.0));
    int now = count();
    while (now > n && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        now = count();
    }
    return now;
}

}  // namespace

int WaitThreadsNamedDownTo(const std::string& name, int n) {
    return WaitCountDownTo([&] { return CountThreadsNamed(name); }, n);
}

int WaitThreadsDownTo(int n) { return WaitCountDownTo(CountThreads, n); }

int CountOpenFds() {
    // The directory stream itself holds one descriptor while it is read.
    int n = CountEntries("/proc/self/fd", [](const char*) { return true; });
    return n < 0 ? n : n - 1;
}

int HighestOpenFd() {
    int top = -1;
    bool readable = CountEntries("/proc/self/fd", [&](const char* fd) {
                        top = std::max(top, atoi(fd));
                        return true;
                    }) >= 0;
    return readable ? top : -1;
}

double ThreadCpuSeconds(pid_t pid, const std::vector<std::string>& threadNames) {
    double total = 0;
    const double hz = double(sysconf(_SC_CLK_TCK));
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task/";
    CountEntries(taskDir.c_str(), [&](const char* tid) {
        std::ifstream in(taskDir + tid + "/stat");
        std::string line;
        std::getline(in, line);
        // the name stands in parentheses and may hold spaces and parentheses itself
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) return false;
        std::string name = line.substr(open + 1, close - open - 1);
        if (!threadNames.empty() &&
            std::find(threadNames.begin(), threadNames.end(), name) == threadNames.end())
            return false;
        // fields 14 and 15: utime and stime in clock ticks
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        // `rest` begins after the name, at field 3, so i is the field's number in the whole line.
        // With 100 ticks a second, utime 150 and stime 50 add 2.0 seconds.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        total += double(utime + stime) / hz;
        return true;
    });
    return total;
}
