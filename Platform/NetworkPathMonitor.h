#pragma once
// Watches whether this machine has a usable network path, and which interfaces and addresses
// make it up. A monitor reports the current path once it starts and then every change of it:
// going from usable to unusable and back, and also a change between two usable paths (another
// interface, another address). Updates arrive on the monitor's own queue.
//
// On Linux the monitor reads a netlink route socket (links, addresses, routes) on an Asio
// loop. A path is usable ("satisfied") when some interface other than loopback is up and
// running, holds an IPv4 address or a non-link-local IPv6 address, and has a route of the
// main table through it for that family. Link-local IPv6 addresses do not count, so their
// coming and going after a carrier change is not reported as another path.

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orbilane {

struct NetworkPath {
    enum class Status { satisfied, unsatisfied };

    struct Interface {
        std::string name;
        std::uint32_t index = 0;
        // Usable addresses as text ("10.0.0.2/24", "fd00::2/64"), sorted.
        std::vector<std::string> addresses;
        bool operator==(const Interface&) const = default;
    };

    Status status = Status::unsatisfied;
    // The usable interfaces, by index; empty when the path is unsatisfied.
    std::vector<Interface> interfaces;

    bool isSatisfied() const { return status == Status::satisfied; }
    bool operator==(const NetworkPath&) const = default;
    std::string description() const;
};

const char* toString(NetworkPath::Status status);

class NetworkPathMonitor {
public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;

    virtual ~NetworkPathMonitor() = default;

    // Reports the current path, then each change, to `handler` on the monitor's queue. Once.
    virtual void start(UpdateHandler handler) = 0;
    // No report starts after this returns (one already running may finish). Idempotent, any
    // thread.
    virtual void cancel() = 0;
};

// What the kernel says about links, addresses and routes, reduced to the fields a path needs.
struct NetlinkSnapshot {
    struct Link {
        std::uint32_t index = 0;
        std::string name;
        std::uint32_t flags = 0;  // IFF_*
    };
    struct Address {
        std::uint32_t index = 0;
        int family = 0;  // AF_INET, AF_INET6
        std::string text;  // "10.0.0.2"
        int prefixLength = 0;
        int scope = 0;           // RT_SCOPE_*
        std::uint32_t flags = 0;  // IFA_F_*
    };
    struct Route {
        int family = 0;
        std::uint32_t table = 0;
        int type = 0;  // RTN_*
        std::vector<std::uint32_t> outputInterfaces;
    };
    std::vector<Link> links;
    std::vector<Address> addresses;
    std::vector<Route> routes;

    // The path these facts make; see the top of this file for the rule.
    NetworkPath path() const;

    enum class DumpProgress {
        more,    // the dump goes on in the next buffer
        done,    // its end arrived
        failed,  // an error message, or the kernel interrupted the dump
    };
    // Adds the links, addresses and routes one received buffer of the answer to dump request
    // `sequence` holds; messages of other requests are skipped. The buffer may end anywhere:
    // a message cut short, or one whose length runs past the end, ends the walk.
    DumpProgress addDumpReply(std::span<const std::uint8_t> bytes, std::uint32_t sequence);
};

// The Linux backend. Sockets are opened by start(), in the calling thread's network namespace;
// they are read and the handler is called on `context`'s thread.
class NetlinkPathMonitor final : public NetworkPathMonitor, public std::enable_shared_from_this<NetlinkPathMonitor> {
public:
    struct Options {
        // Changes arrive in bursts (a link coming up brings its addresses and routes): the
        // path is read again once the socket has been quiet this long.
        std::chrono::milliseconds settleDelay{50};
    };

    static std::shared_ptr<NetlinkPathMonitor> create(asio::io_context& context, Options options);
    static std::shared_ptr<NetlinkPathMonitor> create(asio::io_context& context) { return create(context, {}); }
    ~NetlinkPathMonitor() override;
    NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
    NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

    void start(UpdateHandler handler) override;
    void cancel() override;

    // One reading of links, addresses and routes from a new netlink socket in the calling
    // thread's namespace; none when netlink cannot be read.
    static std::optional<NetlinkSnapshot> readSnapshot();

private:
    struct State;
    NetlinkPathMonitor(asio::io_context& context, Options options);

    std::shared_ptr<State> state_;
};

}  // namespace orbilane
