#include "Platform/ProcessLauncher.h"

#include "Platform/Log.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orbilane {

namespace {

// Exited children are also polled this often when the kernel gave no pidfd for one.
constexpr int pollWithoutPidfdMs = 100;

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

std::string errorText(int error) { return std::strerror(error); }

// posix_spawn's attributes and file actions, released however the launch ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool ready = false;

    SpawnSetup() {
        if (posix_spawn_file_actions_init(&actions) != 0) return;
        if (posix_spawnattr_init(&attributes) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        ready = true;
    }
    ~SpawnSetup() {
        if (!ready) return;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int configure() {
        // Output is discarded by a sink, so a child that writes much never blocks on us.
        if (int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) return e;
        if (int e = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0)) return e;
        if (int e = posix_spawn_file_actions_adddup2(&actions, 1, 2)) return e;
        // Whatever else is open here (links, the instance lock, the key store) stays ours.
        if (int e = posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return e;
        // The child starts with no blocked signals and default dispositions: ours (an ignored
        // SIGPIPE among them) are the program's business, not the command's.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        if (int e = posix_spawnattr_setsigmask(&attributes, &none)) return e;
        if (int e = posix_spawnattr_setsigdefault(&attributes, &all)) return e;
        return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
};

}  // namespace

PosixProcessLauncher::PosixProcessLauncher() : PosixProcessLauncher(Options{}) {}

PosixProcessLauncher::PosixProcessLauncher(Options options) : options_(std::move(options)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) Logger::general().error("No wake descriptor for the process reaper: {}", errorText(errno));
}

PosixProcessLauncher::~PosixProcessLauncher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (reaper_.joinable()) reaper_.join();
    for (const auto& child : children_) {
        if (child.pidfd >= 0) ::close(child.pidfd);
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::size_t PosixProcessLauncher::runningCount() const {
    std::lock_guard lock(mutex_);
    return children_.size();
}

Result<pid_t, ProcessLaunchError> PosixProcessLauncher::launchShellCommand(const std::string& commandLine) {
    std::lock_guard lock(mutex_);
    if (children_.size() >= options_.maxRunning) {
        return unexpected(ProcessLaunchError{ProcessLaunchError::Kind::tooManyRunning,
                                             std::to_string(children_.size()) + " commands are still running"});
    }
    if (wakeFd_ < 0) {
        return unexpected(ProcessLaunchError{ProcessLaunchError::Kind::spawnFailed, "no way to reap the child"});
    }
    if (!reaper_.joinable()) {
        try {
            reaper_ = std::thread([this] { reap(); });
        } catch (const std::system_error& e) {
            return unexpected(ProcessLaunchError{ProcessLaunchError::Kind::spawnFailed, e.what()});
        }
    }
    SpawnSetup setup;
    if (!setup.ready) {
        return unexpected(ProcessLaunchError{ProcessLaunchError::Kind::spawnFailed, "out of memory"});
    }
    if (int error = setup.configure()) {
        return unexpected(ProcessLaunchError{ProcessLaunchError::Kind::spawnFailed, errorText(error)});
    }
    std::string shell = options_.shell;
    std::string dashC = "-c";
    std::string line = commandLine;
    char* argv[] = {shell.data(), dashC.data(), line.data(), nullptr};
    pid_t pid = 0;
    if (int error = ::posix_spawn(&pid, shell.c_str(), &setup.actions, &setup.attributes, argv, environ)) {
        return unexpected(ProcessLaunchError{ProcessLaunchError::Kind::spawnFailed, errorText(error)});
    }
    children_.push_back({pid, openPidfd(pid)});
    wake();
    return pid;
}

void PosixProcessLauncher::wake() const {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void PosixProcessLauncher::reap() {
    for (;;) {
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
        bool withoutPidfd = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            for (const auto& child : children_) {
                if (child.pidfd >= 0) {
                    fds.push_back({child.pidfd, POLLIN, 0});
                } else {
                    withoutPidfd = true;
                }
            }
        }
        if (::poll(fds.data(), fds.size(), withoutPidfd ? pollWithoutPidfdMs : -1) < 0 && errno != EINTR) {
            Logger::general().error("The process reaper cannot wait: {}", errorText(errno));
            return;
        }
        std::uint64_t count = 0;
        while (::read(wakeFd_, &count, sizeof count) > 0) {
        }
        // Only our own children, each by its pid: other code's children are theirs to reap.
        std::vector<std::pair<pid_t, int>> reaped;
        {
            std::lock_guard lock(mutex_);
            for (auto it = children_.begin(); it != children_.end();) {
                int status = 0;
                const pid_t result = ::waitpid(it->pid, &status, WNOHANG);
                if (result == it->pid || (result < 0 && errno == ECHILD)) {
                    if (it->pidfd >= 0) ::close(it->pidfd);
                    reaped.emplace_back(it->pid, status);
                    it = children_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (options_.onReaped) {
            for (const auto& [pid, status] : reaped) options_.onReaped(pid, status);
        }
    }
}

}  // namespace orbilane
