// A received line read by the status services' readers (clipboard, battery, connectivity
// report): none throws or reads out of range, and what they give agrees with the body.

#include "Core/Packets/DataPacket.h"
#include "FuzzSupport.h"
#include "Services/Battery/BatteryPacket.h"
#include "Services/Clipboard/ClipboardPacket.h"
#include "Services/ConnectivityReport/ConnectivityReportPacket.h"

#include <string>
#include <string_view>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = DataPacket::fromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;

    auto content = ClipboardPacket::getContent(*packet);
    if (content) {
        FUZZ_CHECK(packet->type == ClipboardPacket::type && packet->body["content"] == std::string(content.value()));
    }

    auto charge = BatteryPacket::getCurrentCharge(*packet);
    auto charging = BatteryPacket::getChargingFlag(*packet);
    auto event = BatteryPacket::getThresholdEvent(*packet);
    auto request = BatteryPacket::getRequestFlag(*packet);
    if (packet->type != BatteryPacket::type) {
        FUZZ_CHECK(!charge && !charging && !event);
    } else if (event) {
        FUZZ_CHECK(event.value() == BatteryPacket::ThresholdEvent::none ||
                   event.value() == BatteryPacket::ThresholdEvent::batteryLow);
    }
    if (packet->type != BatteryPacket::requestType) FUZZ_CHECK(!request);

    auto report = ConnectivityReportPacket::read(*packet);
    if (report) {
        FUZZ_CHECK(packet->type == ConnectivityReportPacket::type);
        // The entry it came from is written in plain decimal.
        bool found = false;
        for (const auto& [key, entry] : packet->body["signalStrengths"].items()) {
            auto id = ConnectivityReportPacket::parseSubscriptionId(key);
            if (id && std::to_string(*id) == key && entry.is_object() && entry.value("networkType", Json()) ==
                                                                             Json(report->networkType)) {
                found = true;
            }
        }
        FUZZ_CHECK(found);
    }
    return 0;
}
