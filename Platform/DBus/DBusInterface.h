#pragma once
// What an exported interface offers: methods with their handlers, properties with their
// values, and the signals it may emit. Built in a line or two and handed to
// DBusConnection::exportObject:
//
//     DBusInterface("org.example.Player")
//         .method("Play", "", "", [](DBusMethodInvocation call) { ...; call.reply(); })
//         .property("Volume", 0.5)
//         .signal("Seeked", "x")
//
// Property values live with the exported object: the owner changes them with
// DBusExportedObject::setProperty, and Get, GetAll and GetManagedObjects answer from them.

#include "Platform/DBus/DBusMethodInvocation.h"
#include "Platform/DBus/DBusValue.h"

#include <functional>
#include <string>
#include <vector>

namespace orbilane {

using DBusMethodHandler = std::function<void(DBusMethodInvocation)>;

// How a property's changes are announced.
enum class DBusPropertyUpdate {
    emitsChange,  // PropertiesChanged with the new value
    invalidates,  // PropertiesChanged naming it as invalidated
    constant,     // never changes once exported
    silent,       // changes without a signal
};

struct DBusMethodDefinition {
    std::string name;
    std::string inSignature;
    std::string outSignature;
    DBusMethodHandler handler;
};

struct DBusPropertyDefinition {
    std::string name;
    DBusValue value;
    DBusPropertyUpdate update = DBusPropertyUpdate::emitsChange;
    // Set when peers may write it: runs with each value a peer sets, after it is stored.
    std::function<void(const DBusValue&)> onSet;
};

struct DBusSignalDefinition {
    std::string name;
    std::string signature;
};

class DBusInterface {
public:
    explicit DBusInterface(std::string name) : name_(std::move(name)) {}

    // A method without a handler answers at once with no values.
    DBusInterface& method(std::string name, std::string inSignature, std::string outSignature,
                          DBusMethodHandler handler = nullptr) {
        methods_.push_back({std::move(name), std::move(inSignature), std::move(outSignature), std::move(handler)});
        return *this;
    }
    DBusInterface& property(std::string name, DBusValue value,
                            DBusPropertyUpdate update = DBusPropertyUpdate::emitsChange) {
        properties_.push_back({std::move(name), std::move(value), update, nullptr});
        return *this;
    }
    DBusInterface& writableProperty(std::string name, DBusValue value, std::function<void(const DBusValue&)> onSet,
                                    DBusPropertyUpdate update = DBusPropertyUpdate::emitsChange) {
        properties_.push_back({std::move(name), std::move(value), update, std::move(onSet)});
        return *this;
    }
    DBusInterface& signal(std::string name, std::string signature) {
        signals_.push_back({std::move(name), std::move(signature)});
        return *this;
    }

    const std::string& name() const { return name_; }
    std::vector<DBusMethodDefinition>& methods() { return methods_; }
    const std::vector<DBusMethodDefinition>& methods() const { return methods_; }
    std::vector<DBusPropertyDefinition>& properties() { return properties_; }
    const std::vector<DBusPropertyDefinition>& properties() const { return properties_; }
    const std::vector<DBusSignalDefinition>& signals() const { return signals_; }

private:
    std::string name_;
    std::vector<DBusMethodDefinition> methods_;
    std::vector<DBusPropertyDefinition> properties_;
    std::vector<DBusSignalDefinition> signals_;
};

}  // namespace orbilane
