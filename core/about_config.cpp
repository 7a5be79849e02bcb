#include "about_config.h"

#include <cstring>
#include <string>

#include "atomicfile.h"
#include "trace.h"

namespace {

// The settings file holds two short lines; hand-kept lines fit many times. A larger file is
// not read (and so never rewritten): a file planted in the shared folder cannot make a start
// read megabytes.
constexpr size_t kConfigMaxBytes = 64 * 1024;

// The next piece of `text` from `pos` as a line reader of 256-byte pieces gives it: up to and
// including a line feed, at most 255 bytes, and as a C string (a zero byte ends it).
bool NextPiece(const std::string& text, size_t& pos, std::string& piece) {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    if (end - pos > 255) end = pos + 255;
    piece.assign(text, pos, end - pos);
    piece.resize(strlen(piece.c_str()));
    pos = end;
    return true;
}

// The key part of a piece (trailing line feed removed); false for a piece that holds no key.
bool KeyOf(const std::string& piece, std::string& key) {
    size_t len = piece.size();
    if (len <= 2) return false;
    if (piece[len - 1] == '\n') --len;
    size_t eq = piece.find('=');
    if (eq == std::string::npos) return false;
    key.assign(piece, 0, eq);
    return true;
}

}  // namespace

int ReadConfig(const char* path, const char* key, char* value) {
    std::string text;
    if (ReadOwnFile(path, kConfigMaxBytes, &text) != OwnFile::Read) {
        TRACE("OPEN CONFIG FALID\n");
        return -1;
    }
    size_t pos = 0;
    std::string piece, k;
    while (NextPiece(text, pos, piece)) {
        if (!KeyOf(piece, k) || k != key) continue;
        size_t start = k.size() + 1;
        size_t n = piece.find('\n', start);
        n = (n == std::string::npos ? piece.size() : n) - start;
        if (n > 63) n = 63;
        memcpy(value, piece.data() + start, n);
        value[n] = '\0';
        return 1;
    }
    return 0;
}

int AddOrAltConfig(const char* path, const char* key, const char* value) {
    std::string old;
    if (ReadOwnFile(path, kConfigMaxBytes, &old) != OwnFile::Read) {
        TRACE("OPEN CONFIG FALID\n");
        return -1;
    }
    std::string line = std::string(key) + "=" + value + "\n";
    std::string text;
    bool matched = false;
    size_t pos = 0;
    std::string piece, k;
    while (NextPiece(old, pos, piece)) {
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
    // the file keeps its mode; a crash leaves either the old or the new file
    if (AtomicFileWrite(path, text.data(), text.size()) != 0) {
        TRACE("OPEN CONFIG FALID\n");
        return -1;
    }
    return 1;
}

int ConfigFileUsable(const char* path) {
    std::string text;
    switch (ReadOwnFile(path, kConfigMaxBytes, &text)) {
        case OwnFile::Foreign:
            TRACE("settings file belongs to another user, defaults used\n");
            return 0;
        case OwnFile::NotRegular:
            TRACE("settings file is not a regular file, defaults used\n");
            return 0;
        case OwnFile::TooLarge:
            TRACE("settings file too large, defaults used\n");
            return 0;
        default:
            return 1;
    }
}
