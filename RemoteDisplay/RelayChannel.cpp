#include "RemoteDisplay/RelayChannel.h"

#include "Core/Relay/RelayConnectionProvider.h"

namespace orbilane {

RelayChannelOpener defaultRelayChannelOpener() {
    return [](const std::string& token) { return RelayConnectionProvider::openChannel(token); };
}

}  // namespace orbilane
