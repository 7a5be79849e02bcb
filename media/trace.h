// The diagnostic trace: every line starts with "[file:function]-line: " and goes to standard
// output in one piece, so lines from different threads never interleave.
//
// Repeats are collapsed, so that a peer that makes the program trace one line per message
// cannot fill the disk: a line whose full text (tag included) equals one of the last 16
// distinct lines, and which was printed or left out less than a second ago, is left out and
// counted. The count goes out as one line of its own,
//   "[trace.cpp:PrintRepeatCount]-<n>: message repeated <count> times: <the line>"
// (a count of one as the line itself) at least once a second while repeats go on, a second
// after the last one when they stop (a thread of this module waits for that; a child of fork()
// starts none), before the next line that is not such a repeat (several counts in the order of
// their last repeats), and at a normal exit. A repeat more than a second after the line's last
// appearance is printed as it is.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void TracePrint(const char* file, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Prints a message without the tag (the encoder wrapper and the JSON mapper speak this way).
void TracePlain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests watch the trace through this hook; it sees every finished line, tag included, also the
// repeats that the output leaves out (never the count lines).
typedef void (*TraceHook)(const char* text, void* ctx);
void TraceSetHook(TraceHook hook, void* ctx);

#ifdef __cplusplus
}
#endif

#define TRACE(...) TracePrint(__FILE__, __func__, __LINE__, __VA_ARGS__)
// A line under the name of the operation that a shared step runs for.
#define TRACE_IN(func, ...) TracePrint(__FILE__, func, __LINE__, __VA_ARGS__)
