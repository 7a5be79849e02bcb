/*
 * Records trace lines through a trace hook so that tests can search them, and separately diverts
 * standard output to a temporary file. The hook appends text and time under a mutex and then wakes
 * waiters; the queries take the same mutex and scan in order of arrival. Lines and times are
 * parallel vectors, so the methods that empty one clear the other under the same lock.
 */
#include "trace_capture.h"

#include "trace.h"

#include <unistd.h>

TraceCapture::TraceCapture() { TraceSetHook(&TraceCapture::Hook, this); }

TraceCapture::~TraceCapture() { TraceSetHook(nullptr, nullptr); }

void TraceCapture::Hook(const char* text, void* ctx) {
    auto* self = static_cast<TraceCapture*>(ctx);
    {
        std::lock_guard<std::mutex> lock(self->m_);
        self->lines_.push_back(text);
        self->times_.push_back(std::chrono::steady_clock::now());
    }
    self->cv_.notify_all();
}

std::vector<std::string> TraceCapture::Lines() const {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
}

std::vector<std::string> TraceCapture::Take() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    out.swap(lines_);
    times_.clear();
    return out;
}

void TraceCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_);
    lines_.clear();
    times_.clear();
}

std::vector<std::string> TraceCapture::Matching(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

std::string TraceCapture::Find(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return l;
    return std::string();
}

int TraceCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
}

bool TraceCapture::WaitFor(const std::string& text, int ms) const {
    std::unique_lock<std::mutex> lock(m_);
    // The predicate runs before the first wait, so a line that arrived earlier counts too.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    });
}

bool TraceCapture::HasLine(const std::string& line) const {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& l : lines_)
        if (l == line) return true;
    return false;
}

bool TraceCapture::HasFrom(const std::string& file, const std::string& func,
                           const std::string& message) const {
    // The tag is compared only at the start of a line and ends at the dash, so the line number
    // that follows plays no part.
    const std::string tag = "[" + file + ":" + func + "]-";
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& l : lines_)
        if (l.compare(0, tag.size(), tag) == 0 && TraceMessage(l) == message) return true;
    return false;
}

std::vector<TraceCapture::TimedLine> TraceCapture::TakeTimed() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<TimedLine> out;
    out.reserve(lines_.size());
    for (size_t i = 0; i < lines_.size(); ++i) out.push_back({std::move(lines_[i]), times_[i]});
    lines_.clear();
    times_.clear();
    return out;
}

std::string TraceMessage(const std::string& line) {
    // The search for ": " starts at "]-", so "[a.cpp:Run]-12: size: 4" gives "size: 4"; a line
    // without the full tag comes back whole.
    if (line.empty() || line[0] != '[') return line;
    size_t end = line.find("]-");
    if (end == std::string::npos) return line;
    size_t colon = line.find(": ", end);
    return colon == std::string::npos ? line : line.substr(colon + 2);
}

StdoutFile::StdoutFile() {
    // Text still in the stdio buffer was printed before the capture and has to reach the old
    // output first.
    fflush(stdout);
    saved_ = dup(1);
    file_ = tmpfile();
    dup2(fileno(file_), 1);
}

StdoutFile::~StdoutFile() {
    Restore();
    fclose(file_);
}

std::string StdoutFile::Text() {
    fflush(stdout);
    std::string out;
    char buf[65536];
    off_t at = 0;
    ssize_t n;
    // pread leaves the file offset alone. Descriptor 1 shares that offset, so an ordinary read or
    // seek here would move the place where the next output lands.
    while ((n = pread(fileno(file_), buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

long StdoutFile::Restore() {
    // saved_ is -1 after the first call, so the destructor can call this again; the size is still
    // returned.
    if (saved_ >= 0) {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    return static_cast<long>(lseek(fileno(file_), 0, SEEK_END));
}
