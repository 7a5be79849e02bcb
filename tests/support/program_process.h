// The window program run as a child process for a test: a base folder of the test's own, its
// output in a log file, English texts, the display and sound server of the test's
// environment, and optionally a named network namespace. A program still running when the
// holder goes gets SIGTERM, then SIGKILL.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

class ProgramProcess {
public:
    ProgramProcess() = default;
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    // Starts `binary` with PLORIMAX_BIN_DIR=binDir inside the namespace at netnsPath (empty:
    // the test's own); false when it could not be started.
    bool Start(const std::string& binary, const std::string& binDir, const std::string& log,
               const std::string& netnsPath = "");
    // Signals the next Start() hands the program ignored, as nohup does with SIGHUP; the other
    // end signals (SIGTERM, SIGINT, SIGHUP) start with their default action whatever the test's
    // own are.
    void IgnoreAtStart(std::vector<int> signals) { ignored_ = std::move(signals); }
    // True when the program ended within the time (or was not running); its wait status in
    // status().
    bool Wait(double seconds);
    bool Signal(int sig) const;
    bool Running() const;
    pid_t pid() const { return pid_; }
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    std::vector<int> ignored_;
};
