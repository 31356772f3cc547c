#include "fakes/PrivateDBus.h"

#include "fakes/ReadinessPipe.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

PrivateDBus::PrivateDBus(const Options& options) {
    std::string dir = (std::filesystem::temp_directory_path() / ("orbilane-" + options.label + "-XXXXXX")).string();
    if (!mkdtemp(dir.data())) {
        ADD_FAILURE() << "PrivateDBus: no temporary directory";
        return;
    }
    dir_ = dir;
    const std::string config = (dir_ / "bus.conf").string();
    std::string text = privateBusConfiguration(options.type, (dir_ / "bus").string());
    if (!options.serviceDir.empty()) {
        text.insert(text.rfind("</busconfig>"), "  <servicedir>" + options.serviceDir + "</servicedir>\n");
    }
    std::ofstream(config) << text;

    // The daemon creates its socket file before it listens: its address on this pipe, written
    // once it listens, is the sign that it serves.
    ReadinessPipe ready;
    const std::string configArgument = "--config-file=" + config;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        ready.handToChild(3);
        execlp("dbus-daemon", "dbus-daemon", configArgument.c_str(), "--nofork", "--nopidfile", "--print-address=3",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    auto address = ready.waitForLine(pid, "dbus-daemon (" + options.type + " bus) to print its address");
    if (!address) {
        ADD_FAILURE() << "PrivateDBus: " << ready.failure();
        stop();
        return;
    }
    address_ = *address;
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
