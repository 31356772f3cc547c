#pragma once
// The hand-off signals on a D-Bus connection, normally the session bus: the user's own bus, so
// no other user can send us a hand-off.

#include "Platform/DBus/DBusConnection.h"
#include "Shared/ShareSignals.h"

#include <memory>

namespace orbilane {

class DBusShareSignals final : public ShareSignals {
public:
    explicit DBusShareSignals(std::shared_ptr<DBusConnection> connection);

    // Queued on the bus thread at once; whatever the caller wrote before is on disk by then.
    void send(ShareSignal signal) override;
    ObserverToken observe(ShareSignal signal, const std::shared_ptr<MainQueue>& queue,
                          std::function<void()> handler) override;

private:
    std::shared_ptr<DBusConnection> connection_;
};

}  // namespace orbilane
