// Arbitrary text as the receiver-list file: the read never crashes, overruns or leaks, every
// record it hands out is well formed, and writing the records back reads back the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DeviceList.h"

namespace {

std::string g_dir;

void RemoveDir() {
    if (!g_dir.empty()) system(("rm -rf " + g_dir).c_str());
}

const std::string& Dir() {
    if (g_dir.empty()) {
        char tmpl[] = "/tmp/plx_fuzz_devlist_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        g_dir = tmpl;
        atexit(RemoveDir);
    }
    return g_dir;
}

// The module's trace lines would flood the output: standard output is parked meanwhile.
struct QuietStdout {
    int saved;
    QuietStdout() {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
};

void CheckField(const char* p, size_t size) {
    size_t len = strnlen(p, size);
    if (len >= size) abort();
    for (size_t i = len; i < size; ++i)
        if (p[i] != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Dir() + "/hostname.info";
    const std::string again = Dir() + "/again.info";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    QuietStdout quiet;
    CastDevice* list = nullptr;
    int n = ReadDevsFromFile(path.c_str(), &list);
    if (n <= 0) {
        if (list) abort();
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        CheckField(list[i].name, sizeof list[i].name);
        CheckField(list[i].ipaddress, sizeof list[i].ipaddress);
    }
    CastDevice* back = nullptr;
    const int wrote = WriteDevsToFile(again.c_str(), list, n);
    if (n > DEVICE_LIST_MAX) {
        // more than the writer writes: refused
        if (wrote != -1) abort();
        free(list);
        return 0;
    }
    if (wrote != 0) abort();
    // whatever the writer writes, the reader takes back unchanged
    int m = ReadDevsFromFile(again.c_str(), &back);
    if (m != n || memcmp(list, back, static_cast<size_t>(n) * sizeof(CastDevice)) != 0) abort();
    free(back);
    free(list);
    return 0;
}
