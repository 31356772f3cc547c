#pragma once
// The relay transport: links to paired peers through a relay server.

#include <memory>
#include <string>
#include <vector>

namespace orbilane {

class Connection;
class RelayConnectionProvider;

class RelayConnectionProviderDelegate {
public:
    virtual ~RelayConnectionProviderDelegate() = default;
    // An Open relay link; on the main queue.
    virtual void relayConnectionProviderDidCreateConnection(const RelayConnectionProvider& provider,
                                                            const std::shared_ptr<Connection>& connection) = 0;
    // The device ids to dial, in order; called on the main thread (the dial thread waits for it).
    virtual std::vector<std::string> relayConnectionProviderDialCandidates(const RelayConnectionProvider& provider) = 0;
};

class RelayConnectionProvider {
public:
    std::string description() const { return "<RelayConnectionProvider>"; }
};

}  // namespace orbilane
