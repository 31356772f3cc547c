#pragma once
// A small relay server for the relay transport: hosts register on a control connection under
// their device id; a dialling socket names a registered device, which hears of the dial with a
// token and accepts it on a socket of its own; the two sockets are then joined byte for byte.
// Channel sockets with the same token are joined likewise. Everything it reads is bounded:
// line length, pending dials and channels, connections, and how long a socket may stay idle.
// Run in-process by tests, or as the program orbilane-testrelay (see RELAY.md).

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace orbilane::testing {

class TestRelay {
public:
    using Json = nlohmann::json;
    using Milliseconds = std::chrono::milliseconds;

    struct Options {
        // Address to listen on (an IPv6 address without brackets) and port (0 picks one).
        std::string host = "127.0.0.1";
        std::uint16_t port = 1790;
        std::size_t maxLineLength = 8192;
        // A new socket must send its request line within this.
        Milliseconds requestTimeout{30000};
        // A control connection silent this long is dropped (hosts ping every 30 s).
        Milliseconds controlIdleTimeout{120000};
        // A dial not accepted within this is refused.
        Milliseconds dialTimeout{25000};
        // A channel whose partner does not come within this is refused.
        Milliseconds channelTimeout{40000};
        // A joined pair that carries no byte this long is closed; zero: never.
        Milliseconds pipeIdleTimeout{3600000};
        std::size_t maxConnections = 1024;
        std::size_t maxPendingDials = 256;
        std::size_t maxPendingDialsPerDevice = 16;
        std::size_t maxWaitingChannels = 256;
        // Bytes a socket may send after its request and before it is joined.
        std::size_t maxEarlyBytes = 64 * 1024;
        // Told of what happens, one JSON object each ("event" first); on the relay's thread.
        std::function<void(const Json&)> onEvent;
    };

    // Listens and serves on a thread of its own; throws std::system_error when it cannot
    // listen.
    explicit TestRelay(Options options);
    // Stops serving and closes every socket.
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    std::uint16_t port() const;
    // "127.0.0.1:port" style endpoint, as a host puts it in "relayHost".
    std::string endpoint() const;
    std::set<std::string> registeredIds() const;
    std::size_t pendingDialCount() const;
    std::size_t connectionCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orbilane::testing
