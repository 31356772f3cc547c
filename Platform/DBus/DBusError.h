#pragma once
// An error as D-Bus carries it: a dotted name and a human message. Calls, exports and name
// requests report failures as these; failures of our own side (no connection, a value that
// does not fit its signature) use the bus's standard names too.

#include <string>
#include <string_view>

namespace orbilane {

struct DBusError {
    std::string name;
    std::string message;

    bool is(std::string_view other) const { return name == other; }
    // "message (name)", or whichever of the two is set.
    std::string describe() const;

    static constexpr const char* failed = "org.freedesktop.DBus.Error.Failed";
    static constexpr const char* noReply = "org.freedesktop.DBus.Error.NoReply";
    static constexpr const char* timeout = "org.freedesktop.DBus.Error.Timeout";
    static constexpr const char* disconnected = "org.freedesktop.DBus.Error.Disconnected";
    static constexpr const char* serviceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
    static constexpr const char* nameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
    static constexpr const char* unknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
    static constexpr const char* unknownObject = "org.freedesktop.DBus.Error.UnknownObject";
    static constexpr const char* unknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
    static constexpr const char* unknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
    static constexpr const char* propertyReadOnly = "org.freedesktop.DBus.Error.PropertyReadOnly";
    static constexpr const char* invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
    static constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";
    // Another connection owns a name we asked for, and may not be replaced.
    static constexpr const char* nameTaken = "org.zentrovia.Orbilane.Error.NameTaken";
};

}  // namespace orbilane
