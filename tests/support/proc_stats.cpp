#include "proc_stats.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace {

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
