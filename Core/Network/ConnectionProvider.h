#pragma once
// The LAN transport's names that links rely on.

#include <cstdint>

namespace orbilane {

class ConnectionProvider {
public:
    // Peers below this protocol version get no TLS upgrade.
    static constexpr std::uint64_t minVersionWithSSLSupport = 6;
    // Posted on the main thread each time the network path becomes usable.
    static constexpr const char* networkBecameReachableNotification =
        "org.zentrovia.ConnectionProvider.networkBecameReachable";
};

}  // namespace orbilane
