#include "fakes/ReadinessPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orbilane::testing {

ReadinessPipe::ReadinessPipe() {
    // Close-on-exec, so that other children started meanwhile do not hold the write end open
    // (the wait below sees the end of the pipe once our child is gone).
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = std::string("no pipe for a daemon's sign that it serves: ") + std::strerror(errno);
        return;
    }
    read_ = fds[0];
    write_ = fds[1];
}

ReadinessPipe::~ReadinessPipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
}

void ReadinessPipe::handToChild(int fd) const noexcept {
    if (write_ < 0) return;
    if (write_ == fd) {
        // dup2 onto itself keeps close-on-exec; clear it.
        ::fcntl(fd, F_SETFD, 0);
    } else {
        ::dup2(write_, fd);  // the copy is not close-on-exec
    }
}

std::optional<std::string> ReadinessPipe::waitForLine(pid_t child, std::string_view what,
                                                      std::chrono::milliseconds timeout) {
    const std::string waited = "waited " + std::to_string(timeout.count() / 1000) + " s for " + std::string(what);
    if (read_ < 0) {
        failure_ = waited + ": " + failure_;
        return std::nullopt;
    }
    ::close(write_);
    write_ = -1;
    if (child <= 0) {
        failure_ = waited + ": it did not start";
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string printed;
    for (;;) {
        if (const auto newline = printed.find('\n'); newline != std::string::npos) {
            failure_.clear();
            return printed.substr(0, newline);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure_ = waited + ": nothing came" + (printed.empty() ? "" : " but \"" + printed + "\"");
            return std::nullopt;
        }
        pollfd readable{read_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            failure_ = waited + ": poll failed: " + std::strerror(errno);
            return std::nullopt;
        }
        if (ready <= 0) continue;  // the deadline check above ends the wait
        char chunk[256];
        const ssize_t n = ::read(read_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            printed.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // The pipe ended: the child is gone, or closed it without a word. Look without reaping,
        // so that its owner still reaps it.
        siginfo_t info{};
        failure_ = waited + ": ";
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
            failure_ += info.si_code == CLD_EXITED ? "it exited with status " + std::to_string(info.si_status)
                                                   : "it was killed by signal " + std::to_string(info.si_status);
        } else {
            failure_ += "it closed the pipe without a line";
        }
        return std::nullopt;
    }
}

}  // namespace orbilane::testing
