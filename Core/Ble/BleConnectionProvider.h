#pragma once
// The Bluetooth LE transport: links without TLS to peers in radio range.

#include <memory>
#include <string>

namespace orbilane {

class Connection;
class BleConnectionProvider;

class BleConnectionProviderDelegate {
public:
    virtual ~BleConnectionProviderDelegate() = default;
    // A new Open link, once the peer's identity has arrived; on the main queue.
    virtual void bleConnectionProviderDidCreateConnection(const BleConnectionProvider& provider,
                                                          const std::shared_ptr<Connection>& connection) = 0;
};

class BleConnectionProvider {
public:
    std::string description() const { return "<BleConnectionProvider>"; }
};

}  // namespace orbilane
