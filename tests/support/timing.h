// Time bounds of tests. The sanitizer builds run the same code several times slower, and CI
// runs them beside other work: a bound that the normal build meets with a wide margin is
// scaled there, so that only a fault (never a busy machine) makes it fail. The figures
// themselves belong to the benchmarks.
#pragma once

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define PLX_SANITIZED_BUILD 1
constexpr double kTimeScale = 5.0;
#else
#define PLX_SANITIZED_BUILD 0
constexpr double kTimeScale = 1.0;
#endif

// A bound of `seconds` in the normal build, scaled in the sanitizer builds.
constexpr double TimeBound(double seconds) { return seconds * kTimeScale; }
