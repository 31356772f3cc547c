// A received line read as the phone's notification, the way the notification service reads it:
// every reader answers without throwing; the display read agrees with the single readers; the
// local identifier decodes back to the phone's id and never leaks into another device's
// prefix; an icon file name made from the id is one safe path component.

#include "Core/Packets/DataPacket.h"
#include "FuzzSupport.h"
#include "Services/Notifications/NotificationIcons.h"
#include "Services/Notifications/NotificationIdentifier.h"
#include "Services/Notifications/NotificationPacket.h"

#include <climits>
#include <string>
#include <string_view>

using namespace orbilane;
namespace NP = NotificationPacket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = DataPacket::fromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;
    const bool ours = packet->type == NP::type;
    (void)NP::getRequestFlag(*packet);
    (void)NP::getCancelFlag(*packet);
    (void)NP::getPayloadHash(*packet);
    (void)NP::getTitle(*packet);
    (void)NP::getText(*packet);

    auto read = NP::readContent(*packet);
    FUZZ_CHECK(read.content.has_value() + read.rejection.has_value() + read.error.has_value() == 1);
    if (!ours) FUZZ_CHECK(read.error == NotificationError::wrongType);
    if (read.content) {
        const auto& content = *read.content;
        FUZZ_CHECK(NP::getId(*packet).value() == content.id);
        FUZZ_CHECK(NP::getAppName(*packet).value() == content.appName);
        FUZZ_CHECK(content.appName != "KDE Connect");
        FUZZ_CHECK(&content.body() == (content.text ? &*content.text : &content.ticker));
        auto actions = NP::getActions(*packet).value();
        FUZZ_CHECK(actions.value_or(std::vector<std::string>{}) == content.actions);

        // Parsed JSON strings are UTF-8, so an identifier can always be formed.
        const std::string device = "dev.1 " + content.appName.substr(0, 8);
        auto local = NotificationIdentifier::make(device, content.id);
        FUZZ_CHECK(local.has_value());
        FUZZ_CHECK(NotificationIdentifier::packetId(*local, device) == content.id);
        const std::string prefix = *NotificationIdentifier::devicePrefix(device);
        FUZZ_CHECK(local->rfind(prefix, 0) == 0);
        FUZZ_CHECK(local->find('.', prefix.size()) == std::string::npos);

        const std::string name = NotificationIcons::fileName(content.id);
        FUZZ_CHECK(name.size() <= NAME_MAX);
        FUZZ_CHECK(name.find('/') == std::string::npos);
        FUZZ_CHECK(name.find('\0') == std::string::npos);
        FUZZ_CHECK(name != "." && name != "..");
        auto trimmed = NotificationIdentifier::trimmed(content.body());
        FUZZ_CHECK(trimmed.size() <= content.body().size());
    }
    return 0;
}
