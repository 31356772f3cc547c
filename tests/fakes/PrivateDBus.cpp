#include "fakes/PrivateDBus.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace orbilane::testing {

std::string privateBusConfiguration(std::string_view type, const std::string& socketPath) {
    return std::string(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)") + std::string(type) + "</type>\n  <listen>unix:path=" + socketPath + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";
}

PrivateDBus::PrivateDBus() {
    std::string dir = (std::filesystem::temp_directory_path() / "orbilane-dbus-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        ADD_FAILURE() << "PrivateDBus: no temporary directory";
        return;
    }
    dir_ = dir;
    const std::string config = (dir_ / "bus.conf").string();
    std::ofstream(config) << privateBusConfiguration("session", (dir_ / "bus").string());

    // The daemon writes its address to this pipe once it listens.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "PrivateDBus: no pipe";
        return;
    }
    const std::string configArgument = "--config-file=" + config;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
        execlp("dbus-daemon", "dbus-daemon", configArgument.c_str(), "--nofork", "--nopidfile", "--print-address=3",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        ADD_FAILURE() << "PrivateDBus: fork failed";
        return;
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string printed;
    while (printed.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[256];
        const ssize_t n = read(fds[0], chunk, sizeof(chunk));
        if (n <= 0) break;
        printed.append(chunk, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (printed.find('\n') == std::string::npos) {
        ADD_FAILURE() << "PrivateDBus: dbus-daemon did not start";
        stop();
        return;
    }
    address_ = printed.substr(0, printed.find('\n'));
}

PrivateDBus::~PrivateDBus() {
    stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void PrivateDBus::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::shared_ptr<DBusConnection> PrivateDBus::connect() const {
    auto connection = DBusConnection::openAddress(address_);
    if (!connection) {
        ADD_FAILURE() << "PrivateDBus: cannot connect to " << address_ << ": " << connection.error().describe();
        return nullptr;
    }
    return std::move(connection).value();
}

}  // namespace orbilane::testing
