#pragma once
// The pairing state of one link, and of a device as the combination of its links. The raw
// values are stored and compared as integers, so they never change.

#include <cstdint>
#include <optional>

namespace orbilane {

enum class PairingStatus {
    Unpaired = 0,         // no pairing and no request pending
    Requested = 1,        // this host asked the peer and waits for the answer
    RequestedByPeer = 2,  // the peer asked and waits for this host's user
    Paired = 3,           // both agreed; the peer certificate is stored
};

constexpr const char* toString(PairingStatus status) {
    switch (status) {
        case PairingStatus::Unpaired: return "Unpaired";
        case PairingStatus::Requested: return "Requested";
        case PairingStatus::RequestedByPeer: return "RequestedByPeer";
        case PairingStatus::Paired: return "Paired";
    }
    return "Unknown";
}

// None for a value outside 0...3.
constexpr std::optional<PairingStatus> pairingStatusFromInt(std::int64_t raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<PairingStatus>(raw);
}

constexpr bool isPending(PairingStatus status) {
    return status == PairingStatus::Requested || status == PairingStatus::RequestedByPeer;
}

}  // namespace orbilane
