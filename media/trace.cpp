// Threads: any thread traces; the repeat flusher ("trace repeats", started with the first
// line) writes the counts that fall due while no line comes. Crossing threads: the table of
// recent lines and standard output (Output::m), the hook (g_hookMutex).
#include "trace.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const size_t kRecentLines = 16;
const Clock::duration kRepeatPeriod = std::chrono::seconds(1);

std::mutex g_hookMutex;
TraceHook g_hook = nullptr;
void* g_hookCtx = nullptr;

struct Recent {
    std::string text;
    Clock::time_point seen;   // last printed or left out
    Clock::time_point shown;  // last printed, or its count
    long long left = 0;       // left out since `shown`
};

struct Output {
    std::mutex m;
    std::condition_variable* wake = new std::condition_variable;  // a count waits
    std::vector<std::condition_variable*> retired;  // kept: a parent's waiter may be counted in
    std::vector<Recent> recent;  // the most recent last
    bool endsLine = true;        // what went out so far ends with a line break
    bool flusher = false;        // the flusher thread runs
    bool exiting = false;        // counts written at exit: lines go out as they come
};

Output& Out();

// A child of fork() starts no flusher (threads after a fork are unsafe; its counts wait for the
// next line or the exit), even when the parent never traced before the fork.
const pid_t g_startPid = getpid();

// A lock or wait of the parent's threads must not follow a child of fork().
void BeforeFork() { Out().m.lock(); }
void AfterForkParent() { Out().m.unlock(); }
void AfterForkChild() {
    Output& o = Out();
    o.flusher = false;
    o.retired.push_back(o.wake);
    o.wake = new std::condition_variable;
    o.m.unlock();
}

void AtExit();

// Never destroyed: the flusher and the exit handler use it to the very end.
Output& Out() {
    static Output* o = [] {
        Output* created = new Output;
        pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild);
        atexit(AtExit);
        return created;
    }();
    return *o;
}

void AppendV(std::string& out, const char* fmt, va_list ap) {
    char buf[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    size_t old = out.size();
    out.resize(old + static_cast<size_t>(n) + 1);
    vsnprintf(&out[old], static_cast<size_t>(n) + 1, fmt, ap);
    out.resize(old + static_cast<size_t>(n));
}

const char* BaseName(const char* file) {
    const char* base = strrchr(file, '/');
    return base ? base + 1 : file;
}

void WriteLocked(Output& o, const std::string& text) {
    if (text.empty()) return;
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    o.endsLine = text.back() == '\n';
}

// The count of a line's left-out repeats, on a line of its own; one left out is printed as it
// is (caller holds o.m).
void PrintRepeatCount(Output& o, Recent& r, Clock::time_point now) {
    if (r.left == 1) {
        WriteLocked(o, r.text);
    } else {
        char head[160];
        snprintf(head, sizeof head, "%s[%s:%s]-%d: message repeated %lld times: ",
                 o.endsLine ? "" : "\n", BaseName(__FILE__), __func__, __LINE__, r.left);
        std::string line = head + r.text;
        if (line.back() != '\n') line += '\n';
        WriteLocked(o, line);
    }
    r.left = 0;
    r.shown = now;
}

// The counts owed (only those a second old when nextDue is given, which then gets the time the
// next one falls due), in the order of the repeats they count (caller holds o.m).
void FlushCountsLocked(Output& o, Clock::time_point now, Clock::time_point* nextDue) {
    std::vector<Recent*> owed;
    for (Recent& r : o.recent) {
        if (r.left == 0) continue;
        if (!nextDue || now - r.shown >= kRepeatPeriod) {
            owed.push_back(&r);
        } else {
            *nextDue = std::min(*nextDue, r.shown + kRepeatPeriod);
        }
    }
    std::sort(owed.begin(), owed.end(),
              [](const Recent* a, const Recent* b) { return a->seen < b->seen; });
    for (Recent* r : owed) PrintRepeatCount(o, *r, now);
}

void FlushLoop() {
    pthread_setname_np(pthread_self(), "trace repeats");
    Output& o = Out();
    std::unique_lock<std::mutex> lock(o.m);
    while (!o.exiting) {
        Clock::time_point due = Clock::time_point::max();
        FlushCountsLocked(o, Clock::now(), &due);
        if (due == Clock::time_point::max()) {
            o.wake->wait(lock);
        } else {
            o.wake->wait_until(lock, due);
        }
    }
}

void AtExit() {
    Output& o = Out();
    std::lock_guard<std::mutex> lock(o.m);
    FlushCountsLocked(o, Clock::now(), nullptr);
    o.exiting = true;
    o.wake->notify_all();
}

// Started with the first line, so that the number of threads stays the same afterwards; tried
// again when a count waits (caller holds o.m).
void StartFlusherLocked(Output& o) {
    if (o.flusher || getpid() != g_startPid) return;
    try {
        std::thread(FlushLoop).detach();
        o.flusher = true;
    } catch (const std::exception&) {
        // no thread: a count waits for the next line or the exit
    }
}

// Counts the line when it repeats a recent one; false when it is to be printed (caller holds
// o.m).
bool LeaveOutLocked(Output& o, const std::string& text, Clock::time_point now) {
    for (Recent& r : o.recent) {
        if (now - r.seen >= kRepeatPeriod || r.text != text) continue;
        r.seen = now;
        if (r.left++ == 0) {
            StartFlusherLocked(o);
            o.wake->notify_one();
        }
        if (now - r.shown >= kRepeatPeriod) PrintRepeatCount(o, r, now);
        return true;
    }
    return false;
}

void PrintLocked(Output& o, const std::string& text, Clock::time_point now) {
    if (o.recent.empty()) StartFlusherLocked(o);
    FlushCountsLocked(o, now, nullptr);
    WriteLocked(o, text);
    auto same = std::find_if(o.recent.begin(), o.recent.end(),
                             [&](const Recent& r) { return r.text == text; });
    if (same != o.recent.end()) {
        o.recent.erase(same);
    } else if (o.recent.size() == kRecentLines) {
        o.recent.erase(o.recent.begin());
    }
    Recent r;
    r.text = text;
    r.seen = now;
    r.shown = now;
    o.recent.push_back(std::move(r));
}

void Emit(const std::string& text) {
    Output& o = Out();
    {
        std::lock_guard<std::mutex> lock(o.m);
        Clock::time_point now = Clock::now();
        if (o.exiting) {
            WriteLocked(o, text);
        } else if (!LeaveOutLocked(o, text, now)) {
            PrintLocked(o, text, now);
        }
    }
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_hook) g_hook(text.c_str(), g_hookCtx);
}

}  // namespace

void TracePrint(const char* file, const char* func, int line, const char* fmt, ...) {
    char tag[256];
    snprintf(tag, sizeof tag, "[%s:%s]-%d: ", BaseName(file), func, line);
    std::string text(tag);
    va_list ap;
    va_start(ap, fmt);
    AppendV(text, fmt, ap);
    va_end(ap);
    Emit(text);
}

void TracePlain(const char* fmt, ...) {
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    AppendV(text, fmt, ap);
    va_end(ap);
    Emit(text);
}

void TraceSetHook(TraceHook hook, void* ctx) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = hook;
    g_hookCtx = ctx;
}
