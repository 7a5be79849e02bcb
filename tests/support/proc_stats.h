// What the test process holds right now, read from /proc: for checks that threads end and
// descriptors are closed.
#pragma once

#include <string>

// Threads of this process whose name is `name` (-1 when /proc cannot be read).
int CountThreadsNamed(const std::string& name);
// All threads of this process.
int CountThreads();
// Open file descriptors of this process.
int CountOpenFds();
// The highest open file descriptor of this process, counting the one that reads /proc while
// it reads (-1 when /proc cannot be read).
int HighestOpenFd();
