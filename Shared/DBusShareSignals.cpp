#include "Shared/DBusShareSignals.h"

namespace orbilane {

DBusShareSignals::DBusShareSignals(std::shared_ptr<DBusConnection> connection) : connection_(std::move(connection)) {}

void DBusShareSignals::send(ShareSignal signal) {
    connection_->emitSignal({std::string(objectPath), std::string(interfaceName), std::string(member(signal))});
}

ObserverToken DBusShareSignals::observe(ShareSignal signal, const std::shared_ptr<MainQueue>& queue,
                                        std::function<void()> handler) {
    DBusMatch match;
    match.path = objectPath;
    match.interface = interfaceName;
    match.member = member(signal);
    return connection_->subscribe(match, queue, [handler = std::move(handler)](const DBusSignal&) { handler(); });
}

}  // namespace orbilane
