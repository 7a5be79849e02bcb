// Polls a condition that another thread makes true, with a generous bound for loaded machines.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "timing.h"

// True as soon as `pred` holds; false when it still does not after `seconds`. A costly `pred`
// (one that starts a process or grabs the screen) is better polled less often.
inline bool WaitUntil(const std::function<bool()>& pred, double seconds = TimeBound(30.0),
                      int pollMs = 5) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return pred();
}
