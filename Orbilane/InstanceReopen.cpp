#include "Orbilane/InstanceReopen.h"

#include "Platform/Log.h"

namespace orbilane {

bool InstanceReopen::request(const std::string& hostDeviceId) {
    auto bus = DBusConnection::openSessionBus();
    if (!bus) {
        Logger::general().error("No session bus, so the running copy was not asked to come forward: {}",
                                bus.error().describe());
        return false;
    }
    auto& connection = **bus;
    connection.emitSignal({std::string(objectPath), std::string(interfaceName), std::string(member),
                           {DBusValue(hostDeviceId)}});
    // The bus answers in order: once it has answered this, it has the signal too, and closing
    // cannot drop it.
    const auto reply = connection.callSync({"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetId"});
    connection.close();
    if (!reply) {
        Logger::general().error("The session bus did not confirm the request to come forward: {}",
                                reply.error().describe());
        return false;
    }
    return true;
}

ObserverToken InstanceReopen::observe(DBusConnection& bus, const std::string& hostDeviceId,
                                      const std::shared_ptr<MainQueue>& queue, std::function<void()> handler) {
    DBusMatch match;
    match.path = objectPath;
    match.interface = interfaceName;
    match.member = member;
    match.arg0 = hostDeviceId;
    return bus.subscribe(match, queue, [handler = std::move(handler)](const DBusSignal&) { handler(); });
}

}  // namespace orbilane
