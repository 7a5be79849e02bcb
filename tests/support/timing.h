// Time bounds of tests. The sanitizer builds run the same code several times slower, and CI
// runs them beside other work: a bound that the normal build meets with a wide margin is
// scaled there, so that only a fault (never a busy machine) makes it fail. The figures
// themselves belong to the benchmarks.
//
// The build gives the factor (tests/CMakeLists.txt): here as PLX_TIME_SCALE, to every test
// process as the environment variable of that name (the scripts read it there), and it
// scales ctest's time limits too.
#pragma once

#if !defined(PLX_TIME_SCALE) || !defined(PLX_SANITIZED_BUILD)
#error "PLX_TIME_SCALE and PLX_SANITIZED_BUILD come from the build: link plx_testsupport"
#endif

constexpr double kTimeScale = PLX_TIME_SCALE;

// A bound of `seconds` in the normal build, scaled in the sanitizer builds.
constexpr double TimeBound(double seconds) { return seconds * kTimeScale; }

// The same bound in whole milliseconds, for the waits that count them.
constexpr int TimeBoundMs(double seconds) {
    return static_cast<int>(TimeBound(seconds) * 1000.0 + 0.5);
}
