#pragma once
// Time limits of the payload sockets. Tests shorten them; the programs keep the defaults.

#include <chrono>

namespace orbilane {

struct PayloadTransferLimits {
    // An upload whose port no client reached in this time ends with failure.
    std::chrono::milliseconds listenTimeout{std::chrono::seconds(30)};
    // A download whose TCP connection is not up in this time ends with failure.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // From the TCP connection to the end of the TLS handshake, on both sides.
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(30)};
    // A payload socket that moves no byte in either direction this long is closed.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};

    // What new tasks use when their creator passes nothing else. Set it before creating tasks.
    static PayloadTransferLimits& defaults() {
        static PayloadTransferLimits limits;
        return limits;
    }
};

}  // namespace orbilane
