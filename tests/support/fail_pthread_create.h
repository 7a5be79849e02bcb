// A pthread_create wrapper that fails one chosen thread creation with EAGAIN. It defines the
// wrapper itself: include it in exactly one source of a test binary that is linked with
// -Wl,--wrap=pthread_create (see the test's CMake fragment).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>

extern "C" int __real_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*),
                                     void* arg);

// n > 0: the n-th creation from now fails, once; 0: none fails.
inline std::atomic<int> g_failThreadCountdown{0};

extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*),
                                     void* arg) {
    int n = g_failThreadCountdown.load();
    if (n > 0 && g_failThreadCountdown.fetch_sub(1) == 1) return EAGAIN;
    return __real_pthread_create(t, a, fn, arg);
}
