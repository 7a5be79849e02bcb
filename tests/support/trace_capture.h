// Collects the trace lines written while it lives (any thread), for tests that check messages.
#pragma once

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Every line so far (a copy), or taken out so the next call starts empty.
    std::vector<std::string> Lines() const;
    std::vector<std::string> Take();
    void Clear();

    // Lines that contain `text`; the first such line ("" when none); how many; whether any.
    std::vector<std::string> Matching(const std::string& text) const;
    std::string Find(const std::string& text) const;
    int Count(const std::string& text) const;
    bool Has(const std::string& text) const { return Count(text) > 0; }

    // Waits until a line containing `text` has been written; false after `ms` milliseconds.
    bool WaitFor(const std::string& text, int ms) const;

    // Whether a line is exactly `line` (untagged messages, line break included).
    bool HasLine(const std::string& line) const;
    // Whether a line carries the tag of `file` and `func` and exactly the message `message`.
    bool HasFrom(const std::string& file, const std::string& func,
                 const std::string& message) const;

    // Lines with the time they were written, for checks of a thread's pace; taken out like Take.
    struct TimedLine {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<TimedLine> TakeTimed();

private:
    static void Hook(const char* text, void* ctx);
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<std::chrono::steady_clock::time_point> times_;  // one per line
};

// A trace line without its "[file:function]-line: " tag.
std::string TraceMessage(const std::string& line);

// Standard output of the process goes to a file while this lives (or until Restore): what the
// trace really printed, count lines included, which the hook does not see.
class StdoutFile {
public:
    StdoutFile();
    ~StdoutFile();
    StdoutFile(const StdoutFile&) = delete;
    StdoutFile& operator=(const StdoutFile&) = delete;

    // Everything written so far.
    std::string Text();
    // Standard output goes back where it was; the number of bytes written meanwhile.
    long Restore();

private:
    int saved_ = -1;
    FILE* file_ = nullptr;
};
