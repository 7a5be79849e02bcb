/*
 * Reads and replaces small files with checks on who owns them and what kind of entry they are. A
 * read judges the opened descriptor and stays within a byte cap; a write goes to a randomly named
 * temporary file beside the target, which is flushed and then renamed over it. A crash before the
 * rename can leave that temporary file behind, and the clean-up at the end finds it by the same
 * name pattern. Failure paths save errno around close and unlink so that the caller sees the
 * original cause.
 */
#include "atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "trace.h"

namespace {

// AtomicFileWrite builds names from these two constants and IsTempNameOf recognises them, so
// leftovers with an older pattern are no longer found after a change.
constexpr char kTempInfix[] = ".tmp.";
constexpr size_t kTempDigits = 16;  // 64 random bits: a name another user cannot guess

bool WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        // write may take fewer bytes than asked for; the loop goes on with the rest.
        ssize_t w = write(fd, data, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

std::string FolderOf(const std::string& path) {
    // "a/b.json" gives "a", "/b.json" gives "/", and "b.json" gives ".".
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Makes a rename durable: the folder entry itself is flushed.
void SyncFolder(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

bool RandomHex(std::string* out) {
    unsigned char bytes[kTempDigits / 2];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    static const char digits[] = "0123456789abcdef";
    out->clear();
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes "a7", so 8 bytes give the 16 digits.
        out->push_back(digits[b >> 4]);
        out->push_back(digits[b & 0xF]);
    }
    return true;
}

// The mode of the new file; false when the entry at `path` is another user's and the folder
// protects it.
bool ModeFor(const std::string& path, mode_t* mode) {
    *mode = 0644;
    struct stat old;
    if (lstat(path.c_str(), &old) != 0) return true;
    if (old.st_uid == geteuid()) {
        // The mask keeps a private 0600 file private and drops execute and group write bits: 0755
        // becomes 0644.
        if (S_ISREG(old.st_mode)) *mode = old.st_mode & 0644;
        return true;
    }
    struct stat dir;
    // In a sticky folder an ordinary user cannot rename over another user's entry, so this is
    // refused before a temporary file is made.
    if (stat(FolderOf(path).c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX)) {
        errno = EPERM;
        return false;
    }
    return true;
}

bool OwnerTaken(uid_t owner, FileOwners owners) {
    return owner == geteuid() || (owners == FileOwners::UserOrRoot && owner == 0);
}

}  // namespace

OwnFile ReadOwnFile(const char* path, size_t maxBytes, std::string* text, FileOwners owners) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        // The lstat below may overwrite errno, so the cause of the failed open is kept for the
        // Error answer.
        const int err = errno;
        // an entry that cannot be opened is judged by what it is (another user's 0600 file
        // is another user's file, not a read error)
        if (lstat(path, &st) != 0) {
            if (errno == ENOENT) return OwnFile::Missing;
        } else if (!S_ISREG(st.st_mode)) {
            // A symbolic link ends up here: O_NOFOLLOW makes the open fail and lstat sees the link
            // itself.
            return OwnFile::NotRegular;
        } else if (!OwnerTaken(st.st_uid, owners)) {
            return OwnFile::Foreign;
        }
        errno = err;
        return OwnFile::Error;
    }
    OwnFile result = OwnFile::Read;
    if (fstat(fd, &st) != 0) {
        result = OwnFile::Error;
    } else if (!S_ISREG(st.st_mode)) {
        result = OwnFile::NotRegular;
    } else if (!OwnerTaken(st.st_uid, owners)) {
        result = OwnFile::Foreign;
    } else if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        result = OwnFile::TooLarge;
    }
    if (result != OwnFile::Read) {
        const int err = errno;
        close(fd);
        errno = err;
        return result;
    }
    // one byte more than the file tells whether it grew meanwhile; never more than the cap
    size_t got = 0;
    try {
        // For a 100-byte file the buffer is 101 bytes: a read of 100 leaves one free, and the next
        // read answers 0. If all 101 fill up, the file has grown and the buffer is doubled, up to
        // maxBytes + 1.
        text->assign(std::min(static_cast<size_t>(st.st_size), maxBytes) + 1, '\0');
        for (;;) {
            if (got == text->size()) {
                if (got > maxBytes) {
                    result = OwnFile::TooLarge;
                    break;
                }
                text->resize(std::min(got * 2, maxBytes + 1));
            }
            ssize_t r = read(fd, &(*text)[got], text->size() - got);
            if (r < 0) {
                if (errno == EINTR) continue;
                result = OwnFile::Error;
                break;
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        result = OwnFile::Error;
    }
    const int err = errno;
    close(fd);
    if (result != OwnFile::Read) {
        // A failed read hands out no partial text. The refusals before the read leave *text
        // unchanged.
        text->clear();
        errno = err;
        return result;
    }
    text->resize(got);
    return OwnFile::Read;
}

int CreateOwnFile(const char* path) {
    // O_EXCL makes an existing entry, even a link, an error instead of opening it.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (fchmod(fd, 0644) != 0) {
        const int err = errno;
        close(fd);
        // Without the removal, the next call would fail because the file already exists.
        unlink(path);
        errno = err;
        return -1;
    }
    close(fd);
    return 0;
}

int AtomicFileWrite(const char* path, const void* data, size_t len) {
    const std::string target(path);
    mode_t mode;
    if (!ModeFor(target, &mode)) return -2;
    std::string temp, suffix;
    int fd = -1;
    // O_EXCL never follows a link planted under the new name
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        if (!RandomHex(&suffix)) return -1;
        temp = target + kTempInfix + suffix;
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        // Only a name collision is worth a new random name; other errors would come again.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return -1;
    // fchmod: the umask neither widens nor narrows the chosen mode
    bool ok = fchmod(fd, mode) == 0;
    ok = ok && WriteAll(fd, static_cast<const char*>(data), len);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    ok = ok && fsync(fd) == 0;
    // close stands first so that it runs even after an earlier failure; its own error counts too.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.c_str(), path) == 0;
    if (!ok) {
        const int err = errno;
        unlink(temp.c_str());
        errno = err;
        return -2;
    }
    // The new file is already in place, so a failed folder flush is not reported.
    SyncFolder(FolderOf(target));
    return 0;
}

bool IsTempNameOf(const char* name, const char* file) {
    const size_t fileLen = strlen(file);
    const size_t infixLen = sizeof kTempInfix - 1;
    // The length test comes first so that both memcmp calls stay inside `name`. For "a.json" it is
    // 6 + 5 + 16 = 27.
    if (strlen(name) != fileLen + infixLen + kTempDigits) return false;
    if (memcmp(name, file, fileLen) != 0 || memcmp(name + fileLen, kTempInfix, infixLen) != 0)
        return false;
    for (const char* p = name + fileLen + infixLen; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    return true;
}

// `files` holds bare names and ends with a null pointer. A leftover looks the same as the
// temporary file of a write in progress, so call this while no write to these files is running.
int RemoveOwnTempFiles(const char* dir, const char* const* files) {
    int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    DIR* d = fdopendir(dirFd);
    if (!d) {
        // fdopendir takes over the descriptor only on success; from then on closedir closes it.
        close(dirFd);
        return 0;
    }
    int removed = 0;
    while (const dirent* e = readdir(d)) {
        bool ours = false;
        for (const char* const* f = files; *f && !ours; ++f) ours = IsTempNameOf(e->d_name, *f);
        if (!ours) continue;
        struct stat st;
        if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        if (unlinkat(dirFd, e->d_name, 0) == 0) {
            TRACE("temporary file %s of an earlier run removed\n", e->d_name);
            ++removed;
        }
    }
    closedir(d);
    return removed;
}
