// Runs a piece of a test as another, unprivileged user: a child process with that numeric
// user and group and no supplementary groups. Needs root (tests skip without it).
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "trace.h"

// Two users that own nothing on the machine.
constexpr uid_t kOtherUser = 4001;
constexpr uid_t kSecondUser = 4002;

// The exit status of `body` run as `uid` (group `uid`); -1 when the child could not be made
// or could not become the user.
inline int RunAsUser(uid_t uid, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        TraceSetHook(nullptr, nullptr);  // the parent's capture is not ours to lock
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(255);
        _exit(body() & 0xFF);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}
