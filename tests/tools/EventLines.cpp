#include "EventLines.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace orbilane::testing {

void emitEvent(const char* event, const Json& fields) {
    std::string line = "{\"event\":" + Json(event).dump();
    const std::string rest = fields.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (rest.size() > 2) line += "," + rest.substr(1, rest.size() - 2);
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Json optionalString(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json packetJson(const DataPacket& packet) {
    if (auto line = packet.serialize()) {
        std::string text = std::move(line).value();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (auto parsed = parseJson(text)) return *parsed;
    }
    return Json{{"id", packet.id}, {"type", packet.type}, {"body", packet.body}};
}

Json deviceJson(const std::shared_ptr<Device>& device) {
    Json transports = Json::array();
    for (auto kind : device->activeTransports()) transports.push_back(toString(kind));
    return {{"deviceId", device->id()},
            {"deviceName", device->name()},
            {"deviceType", toString(device->type())},
            {"incomingCapabilities", device->incomingCapabilities()},
            {"outgoingCapabilities", device->outgoingCapabilities()},
            {"reachable", device->isReachable()},
            {"pairingStatus", toString(device->pairingStatus())},
            {"transports", transports},
            {"verificationCode", optionalString(device->verificationCode())}};
}

Json deviceIds(const std::vector<std::shared_ptr<Device>>& devices) {
    Json result = Json::array();
    for (const auto& device : devices) result.push_back(device->id());
    return result;
}

void readLines(const std::function<void(std::string)>& onLine) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            onLine(std::move(line));
        }
    }
}

}  // namespace orbilane::testing
