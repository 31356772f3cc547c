#include "Core/Relay/RelayControlError.h"

namespace orbilane {

std::string RelayControlError::description() const {
    switch (code) {
        case Code::badHost: return "bad relay host " + detail;
        case Code::cannotResolve: return "cannot resolve " + detail;
        case Code::cannotConnect: return "cannot connect to " + detail;
        case Code::unwritableMessage: return "relay message is not valid UTF-8";
        case Code::writeFailed: return "relay write failed";
        case Code::connectionClosed: return "relay connection closed";
        case Code::oversizedReply: return "oversized relay reply";
        case Code::badReply: return "bad relay reply";
        case Code::relayError: return detail;
        case Code::registrationRefused: return "relay refused registration: " + detail;
        case Code::switchedOff: return "relay switched off";
    }
    return detail;
}

}  // namespace orbilane
