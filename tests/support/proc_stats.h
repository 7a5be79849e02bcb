// What a process holds and has used, read from /proc: for checks that threads end and
// descriptors are closed, and for the benchmarks' CPU figures.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Threads of this process whose name is `name` (-1 when /proc cannot be read).
int CountThreadsNamed(const std::string& name);
// All threads of this process.
int CountThreads();
// The same counts once they have dropped to at most `n`, or as they are when that takes longer
// than a generous bound. A thread that was joined can still be listed for a moment (its task is
// reaped after pthread_join returns), so a check that threads are gone waits for it.
int WaitThreadsNamedDownTo(const std::string& name, int n);
int WaitThreadsDownTo(int n);
// Open file descriptors of this process.
int CountOpenFds();
// The highest open file descriptor of this process, counting the one that reads /proc while
// it reads (-1 when /proc cannot be read).
int HighestOpenFd();
// CPU time (user + system, in seconds) of the threads of process pid whose names are in
// threadNames, or of all its threads when none are named; 0 when /proc cannot be read.
double ThreadCpuSeconds(pid_t pid, const std::vector<std::string>& threadNames = {});
