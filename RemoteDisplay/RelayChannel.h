#pragma once
// How the display stream opens a relay channel: a blocking call that returns the connected
// socket joined to a token (the caller owns it) or fails. The program uses the relay
// transport's own; tests hand in one of their own.

#include "Core/Relay/RelayControlError.h"

#include <functional>
#include <string>

namespace orbilane {

using RelayChannelOpener = std::function<RelayResult<int>(const std::string& token)>;

// RelayConnectionProvider::openChannel with the relay endpoint in the settings.
RelayChannelOpener defaultRelayChannelOpener();

}  // namespace orbilane
