#pragma once
// Between DBusValue and sd-bus messages; used only inside Platform/DBus, on a bus thread.

#include "Platform/DBus/DBusError.h"
#include "Platform/DBus/DBusValue.h"

#include <systemd/sd-bus.h>

#include <vector>

namespace orbilane {

// Appends one value; a negative errno when it does not fit (an invalid value, a bad path).
int appendDBusValue(sd_bus_message* message, const DBusValue& value);
int appendDBusValues(sd_bus_message* message, const std::vector<DBusValue>& values);

// Reads the next complete value of the current container.
int readDBusValue(sd_bus_message* message, DBusValue& out);
// Reads what is left of the current container (the body, at the top).
int readDBusValues(sd_bus_message* message, std::vector<DBusValue>& out);

DBusError dbusErrorOf(const sd_bus_error* error);
// The bus's name for an errno (as sd-bus maps them) and its text.
DBusError dbusErrorOfErrno(int negativeErrno);

}  // namespace orbilane
