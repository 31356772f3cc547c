#pragma once
// Starts a user's shell command line as a child of its own and leaves it running: "/bin/sh -c"
// with the line as one argument, standard input from /dev/null, output and errors discarded,
// the program's environment and working directory, and none of our descriptors (links, the
// single-instance lock, the key store) above 2. Each child is reaped by its pid on a thread of
// the launcher's own, so the caller never waits and no zombie stays. At most `maxRunning`
// children run at once; a launch past that is refused.

#include "Platform/Result.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {

struct ProcessLaunchError {
    enum class Kind { tooManyRunning, spawnFailed };
    Kind kind;
    std::string message;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // The child's pid, or why it could not start. Returns at once.
    virtual Result<pid_t, ProcessLaunchError> launchShellCommand(const std::string& commandLine) = 0;
};

class PosixProcessLauncher final : public ProcessLauncher {
public:
    struct Options {
        std::string shell = "/bin/sh";
        std::size_t maxRunning = 32;
        // Told on the reaper thread when a child has been reaped, with its wait status.
        std::function<void(pid_t pid, int status)> onReaped;
    };

    PosixProcessLauncher();
    explicit PosixProcessLauncher(Options options);
    // Stops and joins the reaper. Children still running are left to run; they are reaped by
    // whoever inherits them once the program ends.
    ~PosixProcessLauncher() override;
    PosixProcessLauncher(const PosixProcessLauncher&) = delete;
    PosixProcessLauncher& operator=(const PosixProcessLauncher&) = delete;

    Result<pid_t, ProcessLaunchError> launchShellCommand(const std::string& commandLine) override;

    // Children started and not yet reaped.
    std::size_t runningCount() const;

private:
    struct Child {
        pid_t pid;
        int pidfd;  // -1 when the kernel gave none: then polled
    };

    void reap();
    void wake() const;

    const Options options_;
    int wakeFd_ = -1;
    mutable std::mutex mutex_;
    std::vector<Child> children_;
    bool stopping_ = false;
    std::thread reaper_;
};

}  // namespace orbilane
