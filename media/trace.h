// The diagnostic trace: every line starts with "[file:function]-line: " and goes to standard
// output in one piece, so lines from different threads never interleave.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void TracePrint(const char* file, const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Prints a message without the tag (the encoder wrapper and the JSON mapper speak this way).
void TracePlain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests watch the trace through this hook; it sees every finished line, tag included.
typedef void (*TraceHook)(const char* text, void* ctx);
void TraceSetHook(TraceHook hook, void* ctx);

#ifdef __cplusplus
}
#endif

#define TRACE(...) TracePrint(__FILE__, __func__, __LINE__, __VA_ARGS__)
// A line under the name of the operation that a shared step runs for.
#define TRACE_IN(func, ...) TracePrint(__FILE__, func, __LINE__, __VA_ARGS__)
