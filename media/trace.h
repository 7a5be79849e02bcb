// The diagnostic trace: every line starts with "[file:function]-line: " and goes to standard
// output in one piece, so lines from different threads never interleave.
//
// Each place that traces (a tag: file, function and line; or the format of an untagged line)
// prints at most 10 lines a second, so that a peer that makes the program trace per message
// cannot fill the disk, whatever texts it makes it print. A place's second begins with its
// first line after the last one ended; its further lines in that second are left out and
// counted, and one line says how many:
//   "[trace.cpp:PrintLeftOut]-<n>: <count> lines left out, the last: <the last of them>"
// (a count of one as the line itself). The count goes out when the place's second ends (a
// thread of this module waits for that; a child of fork() starts none), else before the
// place's next line, and at a normal exit. A place that traces less than 10 times a second
// loses nothing, whatever other places do.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void TracePrint(const char* file, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Prints a message without the tag (the encoder wrapper and the JSON mapper speak this way).
void TracePlain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests watch the trace through this hook; it sees every finished line, tag included, also the
// lines that the output leaves out (never the count lines).
typedef void (*TraceHook)(const char* text, void* ctx);
void TraceSetHook(TraceHook hook, void* ctx);

#ifdef __cplusplus
}
#endif

#define TRACE(...) TracePrint(__FILE__, __func__, __LINE__, __VA_ARGS__)
// A line under the name of the operation that a shared step runs for.
#define TRACE_IN(func, ...) TracePrint(__FILE__, func, __LINE__, __VA_ARGS__)
