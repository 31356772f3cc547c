#include "Core/Link/Pairing.h"

namespace orbilane {

const char* toString(PairingHandlerError error) {
    switch (error) {
        case PairingHandlerError::alreadyPaired: return "alreadyPaired";
        case PairingHandlerError::pairingAlreadyRequested: return "pairingAlreadyRequested";
        case PairingHandlerError::declinedByPeer: return "declinedByPeer";
        case PairingHandlerError::timedOut: return "timedOut";
    }
    return "unknown";
}

bool isTimedOut(const PairingFailure& failure) {
    const auto* error = std::get_if<PairingHandlerError>(&failure);
    return error != nullptr && *error == PairingHandlerError::timedOut;
}

std::string describe(const PairingFailure& failure) {
    if (const auto* error = std::get_if<PairingHandlerError>(&failure)) {
        return std::string("DefaultPairingHandler.Error.") + toString(*error);
    }
    return std::string("PairingError.") + PairPacket::toString(std::get<PairPacket::PairingError>(failure));
}

}  // namespace orbilane
