#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_hookMutex;
TraceHook g_hook = nullptr;
void* g_hookCtx = nullptr;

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

void Emit(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_hook) g_hook(text.c_str(), g_hookCtx);
}

}  // namespace

void TracePrint(const char* file, const char* func, int line, const char* fmt, ...) {
    const char* base = strrchr(file, '/');
    base = base ? base + 1 : file;
    char tag[256];
    snprintf(tag, sizeof tag, "[%s:%s]-%d: ", base, func, line);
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
