// Captures the FEC library's log messages in tests. The library's log sink is process-wide and
// the first one installed stays, so a test binary installs this one (Install) and takes the
// formatted lines from it; binaries that test the install rules themselves must not use it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "FecStream.h"

namespace feclog {

struct Line {
    int level;
    std::string text;
};

inline std::mutex& Mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<Line>& Store() {
    static std::vector<Line> lines;
    return lines;
}

inline void Sink(int32_t level, const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(Mutex());
    Store().push_back(Line{level, buf});
}

// Installs the capturing sink (a no-op when it is installed already).
inline void Install() { FecSetLogCallback(&Sink); }

// Hands over and forgets the lines captured so far.
inline std::vector<Line> Take() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<Line> out;
    out.swap(Store());
    return out;
}

// Only the texts, in order.
inline std::vector<std::string> TakeTexts() {
    std::vector<std::string> out;
    for (Line& l : Take()) out.push_back(std::move(l.text));
    return out;
}

}  // namespace feclog
