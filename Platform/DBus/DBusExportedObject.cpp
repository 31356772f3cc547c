#include "Platform/DBus/DBusExportedObject.h"

#include "Platform/DBus/DBusConnection.h"
#include "Platform/Log.h"

namespace orbilane {

namespace {
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
}

DBusExportedObject::DBusExportedObject(Passkey, std::weak_ptr<DBusConnection> connection, std::string path,
                                       std::vector<DBusInterface> interfaces, std::shared_ptr<MainQueue> queue)
    : connection_(std::move(connection)),
      path_(std::move(path)),
      queue_(std::move(queue)),
      interfaces_(std::move(interfaces)) {}

DBusExportedObject::~DBusExportedObject() { unexport(); }

void DBusExportedObject::unexport() {
    ObserverToken registration;
    {
        std::lock_guard lock(mutex_);
        registration = std::move(registration_);
    }
}

void DBusExportedObject::setProperty(const std::string& interface, const std::string& name, DBusValue value) {
    DBusPropertyDefinition announced;
    {
        std::lock_guard lock(mutex_);
        auto* property = findProperty(interface, name);
        if (!property || property->value.signature() != value.signature()) {
            Logger::general().fault("D-Bus: {} has no property {}.{} of type {}", path_, interface, name,
                                    value.signature());
            return;
        }
        property->value = std::move(value);
        announced = *property;
    }
    announce(interface, announced);
}

std::optional<DBusValue> DBusExportedObject::property(const std::string& interface, const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto* property = const_cast<DBusExportedObject*>(this)->findProperty(interface, name);
    if (!property) return std::nullopt;
    return property->value;
}

void DBusExportedObject::emitSignal(const std::string& interface, const std::string& member,
                                    std::vector<DBusValue> args) {
    if (auto connection = connection_.lock()) connection->emitSignal({path_, interface, member, std::move(args)});
}

void DBusExportedObject::setByPeer(const std::string& interface, const std::string& name, DBusValue value) {
    DBusPropertyDefinition announced;
    {
        std::lock_guard lock(mutex_);
        auto* property = findProperty(interface, name);
        if (!property) return;
        property->value = value;
        announced = *property;
    }
    announce(interface, announced);
    if (!announced.onSet) return;
    if (queue_) {
        queue_->post([onSet = announced.onSet, value = std::move(value)] { onSet(value); });
    } else {
        announced.onSet(value);
    }
}

void DBusExportedObject::announce(const std::string& interface, const DBusPropertyDefinition& property) {
    DBusProperties changed;
    std::vector<std::string> invalidated;
    switch (property.update) {
        case DBusPropertyUpdate::emitsChange: changed.emplace(property.name, property.value); break;
        case DBusPropertyUpdate::invalidates: invalidated.push_back(property.name); break;
        case DBusPropertyUpdate::constant:
        case DBusPropertyUpdate::silent: return;
    }
    emitSignal(propertiesInterface, "PropertiesChanged", {interface, changed, invalidated});
}

DBusPropertyDefinition* DBusExportedObject::findProperty(const std::string& interface, const std::string& name) {
    for (auto& entry : interfaces_) {
        if (entry.name() != interface) continue;
        for (auto& property : entry.properties()) {
            if (property.name == name) return &property;
        }
    }
    return nullptr;
}

const DBusMethodDefinition* DBusExportedObject::findMethod(std::size_t interface, const std::string& member) const {
    if (interface >= interfaces_.size()) return nullptr;
    for (const auto& method : interfaces_[interface].methods()) {
        if (method.name == member) return &method;
    }
    return nullptr;
}

}  // namespace orbilane

