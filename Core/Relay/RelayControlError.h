#pragma once
// Every failure of the relay control protocol. The code says what went wrong; `detail` holds
// what the message names (an endpoint, a host name, or the relay's own reason), so the text
// logged is the one the relay transport has always written.

#include "Core/Utils/Result.h"

#include <string>

namespace orbilane {

struct RelayControlError {
    enum class Code {
        badHost,              // "bad relay host <endpoint>": no usable port
        cannotResolve,        // "cannot resolve <host>"
        cannotConnect,        // "cannot connect to <endpoint>"
        unwritableMessage,    // a string in the message is not valid UTF-8; nothing was written
        writeFailed,          // "relay write failed"
        connectionClosed,     // "relay connection closed": end of stream or a receive time-out
        oversizedReply,       // "oversized relay reply"
        badReply,             // "bad relay reply": not a JSON object
        relayError,           // an "error" reply while waiting for "ok": its reason, else "relay error"
        registrationRefused,  // "relay refused registration: <reason, else ?>"
        switchedOff,          // "relay switched off" while the control connection was being made
    };

    Code code = Code::connectionClosed;
    std::string detail;

    // The message text.
    std::string description() const;
    friend bool operator==(const RelayControlError&, const RelayControlError&) = default;
};

template <class T>
using RelayResult = Result<T, RelayControlError>;

}  // namespace orbilane
