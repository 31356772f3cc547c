#pragma once
// Private network hosts for tests: network namespaces that this test process creates, joined
// by a veth pair (two hosts) or a bridge (three or more), with 10.x addresses that exist only
// inside them. Nothing is ever created in the namespace the test runs in, so a test can
// broadcast, sweep and announce freely on these hosts. Needs CAP_SYS_ADMIN (the suite runs as
// root inside `unshare --net`); without it create() returns null and the test should skip.
//
// Namespaces are held by file descriptors, not mounted under /run/netns: they vanish with the
// last descriptor, thread or process inside them, so a crashed test leaves nothing behind,
// and parallel test processes never share a name (names carry the pid and are only labels).
//
//   auto net = NetnsNetwork::create(2);             // hosts 0 and 1 on 10.77.0.0/24
//   if (!net) GTEST_SKIP() << "no namespaces here";
//   net->host(0).exec({"ip", "-o", "addr"});        // a program inside host 0, waited for
//   {
//       ScopedNetns inside(net->host(1));           // this thread moves into host 1 ...
//       // ... sockets and threads made here live in host 1
//   }                                               // ... and back
//   auto t = net->host(0).thread([] { ... });        // a thread running inside host 0
//   HarnessProcess::start("/usr/bin/nsenter", net->host(0).wrap({program, args...}));
//   net->setLinkUp(1, false);                        // cut host 1 off (its interface down)
//
// Each host has loopback up and one interface, `lan0`, with address 10.77.0.(index + 1)/24
// (the subnet can be chosen); create() returns once every `lan0` has its carrier. With a
// bridge, a hidden extra namespace holds it; a lone host's veth ends in one too.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbilane::testing {

class Netns {
public:
    struct CommandResult {
        int status = -1;  // exit status, 128 + signal, or -1 when it could not be started
        std::string output;  // stdout and stderr, interleaved
        bool ok() const { return status == 0; }
    };

    // A new namespace with loopback up; null when this process may not make one.
    static std::unique_ptr<Netns> create(std::string label);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    // "orbns-<pid>-<label>"; only for messages.
    const std::string& name() const { return name_; }
    int fd() const { return fd_; }
    // A path that names this namespace for other programs while this object lives
    // (nsenter --net=PATH, ip ... netns PATH).
    std::string path() const;
    // argv that runs `argv` inside this namespace through nsenter (absolute path first).
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

    // Runs a program inside the namespace and waits for it. argv[0] is looked up in PATH,
    // /usr/sbin and /sbin.
    CommandResult exec(const std::vector<std::string>& argv) const;
    // Starts fn on a new thread inside the namespace; the caller joins it.
    std::thread thread(std::function<void()> fn) const;
    // Runs fn on a thread inside the namespace and waits for it.
    void run(const std::function<void()>& fn) const;

private:
    Netns(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

    std::string name_;
    int fd_;
};

// Moves the calling thread into a namespace until destroyed; threads it starts meanwhile stay
// there for their whole life.
class ScopedNetns {
public:
    explicit ScopedNetns(const Netns& ns);
    ~ScopedNetns();
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;
    bool entered() const { return entered_; }

private:
    int previous_ = -1;
    bool entered_ = false;
};

class NetnsNetwork {
public:
    struct Options {
        // The first three parts of the hosts' addresses; host i gets <subnet>.(i + 1)/<prefixLength>.
        std::string subnet = "10.77.0";
        // 24 to 30. A program on the subnet sweeps every address of it, and each probe takes a
        // slot of the kernel's neighbour table, which all namespaces share: tests that run the
        // program use a small subnet (smallSubnet) so back-to-back runs never overflow it.
        int prefixLength = 24;
        // Join the hosts through a bridge even when there are only two.
        bool bridge = false;
    };

    // `hosts` namespaces joined on one subnet; null when namespaces cannot be made or set up
    // (the reason is logged to stderr).
    static std::unique_ptr<NetnsNetwork> create(int hosts, Options options);
    static std::unique_ptr<NetnsNetwork> create(int hosts) { return create(hosts, Options{}); }

    static constexpr const char* interfaceName = "lan0";

    int size() const { return static_cast<int>(hosts_.size()); }
    Netns& host(int index) const { return *hosts_.at(static_cast<std::size_t>(index)); }
    // "10.77.0.(index + 1)"
    std::string address(int index) const;
    std::string broadcastAddress() const {
        return options_.subnet + "." + std::to_string((1 << (32 - options_.prefixLength)) - 1);
    }
    static constexpr int smallSubnet = 28;

    // Brings host `index`'s interface down or up again. With a veth pair the other end loses
    // its carrier too, as a pulled cable would.
    bool setLinkUp(int index, bool up) const;

private:
    NetnsNetwork() = default;

    Options options_;
    std::vector<std::unique_ptr<Netns>> hosts_;
    std::unique_ptr<Netns> switch_;
};

}  // namespace orbilane::testing
