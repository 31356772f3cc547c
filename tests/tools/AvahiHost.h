#pragma once
// A private avahi-daemon for integration tests. Each one gets its own system-type bus (a
// dbus-daemon listening on a socket in a temporary directory, never the machine's bus) and runs
// inside a network namespace the test made, with a fresh /run in a mount namespace of its own,
// so that several daemons never share a pid file or a bus name. Never started in the test's own
// namespace: it would announce on whatever interfaces that one has.
//
//   auto bus = PrivateSystemBus::start("host-a");
//   auto avahi = AvahiDaemon::start(netns, *bus, {.hostName = "host-a", .allowInterfaces = ""});
//   // clients reach it with DBUS_SYSTEM_BUS_ADDRESS=bus->address()
//
// libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process, so code under test in this process
// uses PrivateSystemBus::forThisProcess(), which sets it before anything connects.

#include "HarnessProcess.h"
#include "PrivateDBus.h"
#include "ReadinessPipe.h"
#include "Netns.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane::testing {

// A system-type PrivateDBus: ready (listening) once start() returns it.
class PrivateSystemBus {
public:
    // Null, and a failure of the running test saying what it waited for, when the bus does not serve.
    static std::unique_ptr<PrivateSystemBus> start(const std::string& label) {
        std::unique_ptr<PrivateSystemBus> bus(new PrivateSystemBus(label));
        if (!bus->bus_.running()) return nullptr;
        return bus;
    }

    // One bus for the code under test in this process, made on first use; it sets
    // DBUS_SYSTEM_BUS_ADDRESS for this process and the programs it starts.
    static PrivateSystemBus* forThisProcess() {
        static std::unique_ptr<PrivateSystemBus> bus = [] {
            auto made = start("process");
            if (made) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", made->address().c_str(), 1);
            return made;
        }();
        return bus.get();
    }

    const std::string& address() const { return bus_.address(); }
    std::string dir() const { return bus_.dir().string(); }

private:
    explicit PrivateSystemBus(const std::string& label) : bus_({.type = "system", .label = "bus-" + label, .serviceDir = {}}) {}

    PrivateDBus bus_;
};

class AvahiDaemon {
public:
    struct Options {
        std::string hostName = "orbilane-test";
        // Empty: every interface of the namespace (loopback included).
        std::string allowInterfaces;
    };

    // Starts the daemon in `ns` on `bus` and waits until it serves; null if it does not come up.
    static std::unique_ptr<AvahiDaemon> start(const Netns& ns, const PrivateSystemBus& bus, const Options& options) {
        const std::string config = bus.dir() + "/avahi-" + options.hostName + ".conf";
        {
            std::ofstream file(config);
            file << "[server]\nhost-name=" << options.hostName << "\nuse-ipv4=yes\nuse-ipv6=no\n"
                 << (options.allowInterfaces.empty() ? "" : "allow-interfaces=" + options.allowInterfaces + "\n")
                 << "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                 << "[wide-area]\nenable-wide-area=no\n"
                 // IPv4 only: with the AAAA record for ::1 that avahi publishes on IPv4 by default, a
                 // resolver takes whichever address answers first, ::1 on a loaded machine.
                 << "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-aaaa-on-ipv4=no\n";
        }
        // The pid file lives at a fixed place under /run: give the daemon a /run of its own.
        const std::string script = "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/avahi-daemon && "
                                   "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address() +
                                   " exec avahi-daemon -f " + config + " --no-drop-root --no-chroot --no-rlimits";
        const auto argv = ns.wrap({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                   script});
        auto process = HarnessProcess::start(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                                             "avahi-" + options.hostName);
        if (!process) return nullptr;
        if (!process->waitForStderr("Server startup complete", ReadinessPipe::patience)) {
            std::fprintf(stderr, "avahi-daemon %s did not say \"Server startup complete\" within %lld s\n%s",
                         options.hostName.c_str(), static_cast<long long>(ReadinessPipe::patience.count()),
                         process->dump().c_str());
            return nullptr;
        }
        return std::unique_ptr<AvahiDaemon>(new AvahiDaemon(std::move(process)));
    }

    // Stops the daemon as a service manager would (SIGTERM) and waits for it.
    bool stop() {
        if (!process_) return true;
        ::kill(process_->pid(), SIGTERM);
        const bool ended = process_->waitForExit(std::chrono::seconds(10)).has_value();
        process_.reset();
        return ended;
    }

    HarnessProcess& process() { return *process_; }

private:
    explicit AvahiDaemon(std::unique_ptr<HarnessProcess> process) : process_(std::move(process)) {}

    std::unique_ptr<HarnessProcess> process_;
};

// Runs a program with DBUS_SYSTEM_BUS_ADDRESS set to `bus`, waits, and returns its status
// and output (the avahi command-line tools: avahi-browse, avahi-resolve ...).
inline Netns::CommandResult runWithBus(const Netns& ns, const PrivateSystemBus& bus, std::vector<std::string> argv) {
    std::vector<std::string> command{"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
    command.insert(command.end(), argv.begin(), argv.end());
    return ns.exec(command);
}

}  // namespace orbilane::testing
