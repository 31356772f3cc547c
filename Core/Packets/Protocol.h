#pragma once
// The protocol's version numbers and the program-wide notification names that more than one
// transport uses, in one place.

#include <cstdint>

namespace orbilane::protocol {

// The protocol version this host speaks and announces.
inline constexpr int hostVersion = 8;
// Assumed for a peer whose identity carries no version.
inline constexpr std::uint64_t defaultPeerVersion = 7;
// Peers below this version get no TLS upgrade, and so no link.
inline constexpr std::uint64_t minVersionWithTls = 6;
// From this version on, peers repeat their identity inside TLS and stamp pair requests.
inline constexpr std::uint64_t minVersionWithIdentityInTls = 8;

// Posted on the main thread each time the network path becomes usable.
inline constexpr const char* networkBecameReachableNotification =
    "org.zentrovia.ConnectionProvider.networkBecameReachable";

}  // namespace orbilane::protocol
