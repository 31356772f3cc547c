#pragma once
// A dbus-daemon of the test's own: a temporary directory with a configuration that allows
// everything and listens on a unix socket there. It never touches the machine's own buses, and
// the daemon dies with the test process. Ready when constructed: the daemon has said it listens
// (its address on a pipe), so a first connection is never refused.
//
//     PrivateDBus bus;
//     ASSERT_TRUE(bus.running());
//     auto connection = bus.connect();
//
// PrivateSystemBus (tools/AvahiHost.h) is one of type "system".

#include "Platform/DBus/DBusConnection.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orbilane::testing {

// A bus configuration of the given type ("session", "system") that listens on `socketPath`
// and lets every client own names and send anything.
std::string privateBusConfiguration(std::string_view type, const std::string& socketPath);

class PrivateDBus {
public:
    struct Options {
        std::string type = "session";  // or "system"
        std::string label = "dbus";    // in the temporary directory's name
        // A folder of .service files the bus starts services from by name (none when empty).
        std::string serviceDir;
    };

    // A failure of the running test, saying what it waited for, when the daemon does not serve.
    PrivateDBus() : PrivateDBus(Options{}) {}
    explicit PrivateDBus(const Options& options);
    // Stops the daemon and removes the directory.
    ~PrivateDBus();
    PrivateDBus(const PrivateDBus&) = delete;
    PrivateDBus& operator=(const PrivateDBus&) = delete;

    // True once the daemon has said where it listens, until stop().
    bool running() const { return pid_ > 0; }
    const std::string& address() const { return address_; }
    // The daemon's temporary directory (its configuration and socket), removed with the bus.
    const std::filesystem::path& dir() const { return dir_; }

    // A new connection to this bus; null (and a test failure) when there is none.
    std::shared_ptr<DBusConnection> connect() const;

    // Ends the daemon now: a bus that goes away under its clients.
    void stop();

private:
    std::filesystem::path dir_;
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace orbilane::testing
