#include "Platform/DBus/DBusError.h"

namespace orbilane {

std::string DBusError::describe() const {
    if (message.empty()) return name;
    if (name.empty()) return message;
    return message + " (" + name + ")";
}

}  // namespace orbilane
