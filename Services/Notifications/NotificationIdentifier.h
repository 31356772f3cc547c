#pragma once
// The identifier a phone's notification is shown under here:
// "org.zentrovia.services.notifications." + E(device id) + "." + E(the phone's id), where E
// keeps Unicode letters, marks and digits and writes every other character, the full stop
// included, as "%XX" of its UTF-8 bytes. Both parts are encoded, so the full stop after the
// device part is the only one past the prefix, and one device's identifiers never begin with
// another's prefix.

#include <optional>
#include <string>
#include <string_view>

namespace orbilane::NotificationIdentifier {

inline constexpr std::string_view prefix = "org.zentrovia.services.notifications.";

// None for text that is not UTF-8.
std::optional<std::string> encode(std::string_view text);
// The prefix, the encoded device id and ".".
std::optional<std::string> devicePrefix(std::string_view deviceId);
std::optional<std::string> make(std::string_view deviceId, std::string_view packetId);
// The phone's id inside a local identifier of this device; the identifier unchanged when it is
// not one of the device's, and the encoded rest when it does not decode to UTF-8.
std::string packetId(const std::string& localIdentifier, std::string_view deviceId);

// Text with Unicode white space and line breaks removed at both ends.
std::string trimmed(std::string_view text);

}  // namespace orbilane::NotificationIdentifier
