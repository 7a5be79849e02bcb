// gtest main for tests that must not touch the machine's network: the process enters a
// namespace of its own before any test (or thread) starts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netns.h"

int main(int argc, char** argv) {
    if (!EnterPrivateNetns()) {
        fprintf(stderr, "cannot enter a private network namespace: %s (run as root)\n",
                strerror(errno));
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
