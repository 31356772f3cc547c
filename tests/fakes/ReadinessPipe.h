#pragma once
// The sign a daemon gives when it serves, for daemons that write a line to a descriptor they are
// handed (dbus-daemon --print-address=3 writes its address once it listens, Xvfb -displayfd 3 its
// display once it accepts clients). Waiting for that line, never for a socket file or a while,
// is what keeps a start safe under load: dbus-daemon creates its socket file before it listens,
// and a client that connects in between is refused.
//
//     ReadinessPipe ready;
//     const pid_t pid = fork();
//     if (pid == 0) { ready.handToChild(3); execlp("dbus-daemon", ..., "--print-address=3", nullptr); _exit(127); }
//     auto address = ready.waitForLine(pid, "dbus-daemon to print its address");
//     if (!address) ADD_FAILURE() << ready.failure();

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orbilane::testing {

class ReadinessPipe {
public:
    // Generous: a loaded machine starts a daemon slowly, and only a daemon that never serves
    // waits this long.
    static constexpr std::chrono::seconds patience{30};

    ReadinessPipe();
    ~ReadinessPipe();
    ReadinessPipe(const ReadinessPipe&) = delete;
    ReadinessPipe& operator=(const ReadinessPipe&) = delete;

    // False when no pipe could be made (failure() says so).
    bool valid() const { return read_ >= 0; }

    // In the child, between fork and exec: our write end becomes descriptor `fd`, kept across
    // exec. Only calls that are safe after fork.
    void handToChild(int fd) const noexcept;

    // In the parent, after fork: the first line `child` writes, without its newline. None when
    // the child closes the pipe or ends first or `timeout` passes; failure() then says what we
    // waited for (`what`, e.g. "dbus-daemon to print its address") and what happened instead.
    std::optional<std::string> waitForLine(pid_t child, std::string_view what,
                                           std::chrono::milliseconds timeout = patience);

    const std::string& failure() const { return failure_; }

private:
    int read_ = -1;
    int write_ = -1;
    std::string failure_;
};

}  // namespace orbilane::testing
