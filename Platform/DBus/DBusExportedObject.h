#pragma once
// An object we export on a bus: its interfaces' methods answer calls, and its property values
// answer Get, GetAll and GetManagedObjects. Made by DBusConnection::exportObject; destroying
// it (or unexport()) takes the object off the bus. Safe from any thread.

#include "Platform/DBus/DBusInterface.h"
#include "Platform/ObserverToken.h"
#include "Platform/DBus/DBusValue.h"
#include "Platform/MainQueue.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class DBusConnection;

class DBusExportedObject {
    struct Passkey {};

public:
    DBusExportedObject(Passkey, std::weak_ptr<DBusConnection> connection, std::string path,
                       std::vector<DBusInterface> interfaces, std::shared_ptr<MainQueue> queue);
    ~DBusExportedObject();
    DBusExportedObject(const DBusExportedObject&) = delete;
    DBusExportedObject& operator=(const DBusExportedObject&) = delete;

    const std::string& path() const { return path_; }

    // Stores a property's new value and announces it as the property says. A value of another
    // type than the property's, or an unknown property, is refused with a log line.
    void setProperty(const std::string& interface, const std::string& name, DBusValue value);
    std::optional<DBusValue> property(const std::string& interface, const std::string& name) const;
    void emitSignal(const std::string& interface, const std::string& member, std::vector<DBusValue> args);

    void unexport();

private:
    friend class DBusConnection;

    DBusPropertyDefinition* findProperty(const std::string& interface, const std::string& name);
    const DBusMethodDefinition* findMethod(std::size_t interface, const std::string& member) const;
    // A peer set a writable property: store it, announce it, tell the owner.
    void setByPeer(const std::string& interface, const std::string& name, DBusValue value);
    void announce(const std::string& interface, const DBusPropertyDefinition& property);

    std::weak_ptr<DBusConnection> connection_;
    const std::string path_;
    const std::shared_ptr<MainQueue> queue_;
    mutable std::mutex mutex_;
    // Names and handlers are fixed once exported; property values change under mutex_.
    std::vector<DBusInterface> interfaces_;
    ObserverToken registration_;
};

}  // namespace orbilane
