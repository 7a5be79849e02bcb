// Threads: any thread traces; the flusher ("trace counts", started with the first line) writes
// the counts of left-out lines that fall due while their place is quiet. Crossing threads: the
// table of places and standard output (Output::m), the hook (g_hookMutex).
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
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Lines a place prints in a second. A receiver keeps a few dozen places tracing at once, with
// lines of about 60 to 120 bytes: the output stays under about 50 kB a second.
const int kLinesPerSecond = 10;
const Clock::duration kSecond = std::chrono::seconds(1);
// Places come from the code, a few hundred; more share one budget.
const size_t kMaxPlaces = 1024;
// Bytes of the last left-out line that its count line shows.
const size_t kShownBytes = 200;

std::mutex g_hookMutex;
TraceHook g_hook = nullptr;
void* g_hookCtx = nullptr;

// One place that traces: its current second, which begins with its first line after the last
// second ended.
struct Place {
    bool open = false;          // a second has begun
    Clock::time_point start;    // of the second
    int printed = 0;            // lines printed in it
    long long left = 0;         // lines left out in it
    Clock::time_point lastLeft; // when the last of them came
    std::string last;           // the last of them
};

struct Output {
    std::mutex m;
    std::condition_variable* wake = new std::condition_variable;  // a count waits
    std::vector<std::condition_variable*> retired;  // kept: a parent's waiter may be counted in
    std::unordered_map<std::string, Place> places;
    Place others;                // the places that find the table full
    bool endsLine = true;        // what went out so far ends with a line break
    bool traced = false;         // a line came
    bool flusher = false;        // the flusher thread runs
    bool exiting = false;        // counts written at exit: lines go out as they come
};

Output& Out();

// A child of fork() starts no flusher (threads after a fork are unsafe; its counts wait for the
// place's next line or the exit), even when the parent never traced before the fork.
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

void BeginSecond(Place& p, Clock::time_point now) {
    p.open = true;
    p.start = now;
    p.printed = 0;
}

// The count of a place's left-out lines on a line of its own, with the last of them (its
// start); a single one is printed as it is, also on a line of its own. The place's next second
// begins (caller holds o.m).
void PrintLeftOut(Output& o, Place& p, Clock::time_point now) {
    std::string line = o.endsLine ? "" : "\n";
    if (p.left == 1) {
        line += p.last;
        WriteLocked(o, line);
    } else {
        char head[160];
        snprintf(head, sizeof head, "[%s:%s]-%d: %lld lines left out, the last: ",
                 BaseName(__FILE__), __func__, __LINE__, p.left);
        line += head;
        if (p.last.size() > kShownBytes) {
            size_t cut = kShownBytes;
            while (cut > 0 && (static_cast<unsigned char>(p.last[cut]) & 0xC0) == 0x80) --cut;
            line.append(p.last, 0, cut);
            line += "...";
        } else {
            line += p.last;
        }
        if (line.back() != '\n') line += '\n';
        WriteLocked(o, line);
    }
    p.left = 0;
    std::string().swap(p.last);
    BeginSecond(p, now);
}

// The counts owed (only those whose second has ended when nextDue is given, which then gets
// the time the next one falls due), in the order of the lines they count (caller holds o.m).
void FlushCountsLocked(Output& o, Clock::time_point now, Clock::time_point* nextDue) {
    std::vector<Place*> owed;
    auto consider = [&](Place& p) {
        if (p.left == 0) return;
        if (!nextDue || now - p.start >= kSecond) {
            owed.push_back(&p);
        } else {
            *nextDue = std::min(*nextDue, p.start + kSecond);
        }
    };
    for (auto& kv : o.places) consider(kv.second);
    consider(o.others);
    std::sort(owed.begin(), owed.end(),
              [](const Place* a, const Place* b) { return a->lastLeft < b->lastLeft; });
    for (Place* p : owed) PrintLeftOut(o, *p, now);
}

void FlushLoop() {
    pthread_setname_np(pthread_self(), "trace counts");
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
        // no thread: a count waits for the place's next line or the exit
    }
}

// The place of a line; when the table is full, places quiet for a second with nothing owed
// make room, else the line counts against the shared place (caller holds o.m).
Place& PlaceLocked(Output& o, const std::string& key, Clock::time_point now) {
    auto found = o.places.find(key);
    if (found != o.places.end()) return found->second;
    if (o.places.size() >= kMaxPlaces) {
        for (auto it = o.places.begin(); it != o.places.end();) {
            const Place& p = it->second;
            it = p.left == 0 && now - p.start >= kSecond ? o.places.erase(it) : std::next(it);
        }
        if (o.places.size() >= kMaxPlaces) return o.others;
    }
    return o.places[key];
}

void PrintLocked(Output& o, const std::string& key, const std::string& text) {
    Clock::time_point now = Clock::now();
    if (!o.traced) {
        o.traced = true;
        StartFlusherLocked(o);
    }
    if (o.exiting) {
        WriteLocked(o, text);
        return;
    }
    Place& p = PlaceLocked(o, key, now);
    if (!p.open || now - p.start >= kSecond) {
        if (p.left > 0) {
            PrintLeftOut(o, p, now);  // no flusher, or it has not come yet
        } else {
            BeginSecond(p, now);
        }
    }
    if (p.printed < kLinesPerSecond) {
        ++p.printed;
        WriteLocked(o, text);
        return;
    }
    if (p.left++ == 0) {
        StartFlusherLocked(o);
        o.wake->notify_one();
    }
    p.last = text;
    p.lastLeft = now;
}

void Emit(const std::string& key, const std::string& text) {
    Output& o = Out();
    {
        std::lock_guard<std::mutex> lock(o.m);
        PrintLocked(o, key, text);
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
    Emit(tag, text);
}

void TracePlain(const char* fmt, ...) {
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    AppendV(text, fmt, ap);
    va_end(ap);
    // an untagged line's place is its format; the zero byte keeps it apart from any tag
    Emit(std::string(1, '\0') + fmt, text);
}

void TraceSetHook(TraceHook hook, void* ctx) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = hook;
    g_hookCtx = ctx;
}
