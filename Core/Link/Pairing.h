#pragma once
// The pairing vocabulary shared by links, devices and the windows that show requests: the
// request notice, the operations every pairable object offers, how a link reports pairing
// events to its device, and the failures those reports carry.

#include "Core/Link/PairPacket.h"
#include "Core/Link/PairingStatus.h"

#include <memory>
#include <string>
#include <variant>

namespace orbilane {

class Connection;

// A peer's pairing request, with the link on which it arrived.
struct PairingRequest {
    std::shared_ptr<Connection> connection;
};

// The pairing handler's own failures (also known as DefaultPairingHandler::Error). Only
// declinedByPeer and timedOut are ever reported; the others keep the set complete for callers
// that switch over it.
enum class PairingHandlerError { alreadyPaired, pairingAlreadyRequested, declinedByPeer, timedOut };
const char* toString(PairingHandlerError error);

// What a pairing-failed notice carries: a handler failure, or why a received pair packet
// could not be read.
using PairingFailure = std::variant<PairingHandlerError, PairPacket::PairingError>;

// The pairing window treats a time-out apart from every other failure.
bool isTimedOut(const PairingFailure& failure);
// "DefaultPairingHandler.Error.timedOut", "PairingError.invalidPairFlag", ... for logs.
std::string describe(const PairingFailure& failure);

// Implemented by the per-link pairing handler and by the device, which combines its links.
// Pairing operations report nothing to their caller: failures travel as pairing-failed notices.
class Pairable {
public:
    virtual ~Pairable() = default;

    virtual PairingStatus pairingStatus() const = 0;
    virtual void requestPairing() = 0;
    virtual void acceptPairing() = 0;
    virtual void declinePairing() = 0;
    virtual void unpair() = 0;
    // Brings this object in line with a status decided elsewhere; sends nothing.
    virtual void updatePairingStatus(PairingStatus globalStatus) = 0;
};

// How a link reports pairing events to its device. Links make these calls on the main queue.
class ConnectionPairingDelegate {
public:
    virtual ~ConnectionPairingDelegate() = default;

    virtual void connectionReceivedPairingRequest(std::shared_ptr<Connection> connection, PairingRequest request) = 0;
    virtual void connectionPairingFailed(std::shared_ptr<Connection> connection, PairingFailure failure) = 0;
    virtual void connectionPairingStatusChanged(std::shared_ptr<Connection> connection, PairingStatus status) = 0;
};

}  // namespace orbilane
