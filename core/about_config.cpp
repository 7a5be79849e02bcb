#include "about_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "atomicfile.h"
#include "trace.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Opens an existing regular file without following a symbolic link at its name (and without
// blocking on a FIFO put in its place).
FilePtr OpenRegular(const char* path, int flags, const char* mode) {
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    FILE* f = fdopen(fd, mode);
    if (!f) close(fd);
    return FilePtr(f);
}

// The key part of a piece (trailing line feed removed); false for a piece that holds no key.
bool KeyOf(const char* piece, std::string& key) {
    size_t len = strlen(piece);
    if (len <= 2) return false;
    if (piece[len - 1] == '\n') --len;
    const char* eq = static_cast<const char*>(memchr(piece, '=', len));
    if (!eq) return false;
    key.assign(piece, static_cast<size_t>(eq - piece));
    return true;
}

}  // namespace

int ReadConfig(const char* path, const char* key, char* value) {
    FilePtr f = OpenRegular(path, O_RDONLY, "r");
    if (!f) {
        TRACE("OPEN CONFIG FALID\n");
        return -1;
    }
    char piece[256];
    std::string k;
    while (fgets(piece, sizeof piece, f.get())) {
        if (!KeyOf(piece, k) || k != key) continue;
        const char* v = piece + k.size() + 1;
        size_t n = strcspn(v, "\n");
        if (n > 63) n = 63;
        memcpy(value, v, n);
        value[n] = '\0';
        return 1;
    }
    return 0;
}

int AddOrAltConfig(const char* path, const char* key, const char* value) {
    FilePtr f = OpenRegular(path, O_RDWR, "r+");
    if (!f) {
        TRACE("OPEN CONFIG FALID\n");
        return -1;
    }
    std::string line = std::string(key) + "=" + value + "\n";
    std::string text;
    bool matched = false;
    char piece[256];
    std::string k;
    while (fgets(piece, sizeof piece, f.get())) {
        if (KeyOf(piece, k) && k == key) {
            text += line;
            matched = true;
        } else {
            text += piece;
        }
    }
    if (!matched) {
        // a last line without a line break must not swallow the new key
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += line;
    }
    f.reset();
    // the file keeps its mode; a crash leaves either the old or the new file
    if (AtomicFileWrite(path, text.data(), text.size()) != 0) {
        TRACE("OPEN CONFIG FALID\n");
        return -1;
    }
    return 1;
}
