#include "Services/ConnectivityReport/ConnectivityReportPacket.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace orbilane {

namespace ConnectivityReportPacket {

namespace {

// A whole number within 64 bits: 3 and 3.0 are, 3.5 and 2^63 are not.
std::optional<std::int64_t> wholeInt64(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // -2^63 is exact in a double, 2^63 is the first value beyond the range.
        if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
            number >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parseSubscriptionId(std::string_view key) {
    std::string_view digits = key;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a minus sign but no plus sign.
    std::string_view number = key.front() == '+' ? digits : key;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::optional<Report> read(const DataPacket& packet) {
    if (packet.type != type || !packet.body.is_object() || packet.body.empty()) return std::nullopt;
    auto strengths = packet.body.find("signalStrengths");
    if (strengths == packet.body.end() || !strengths->is_object()) return std::nullopt;

    std::optional<std::int64_t> smallest;
    for (auto it = strengths->begin(); it != strengths->end(); ++it) {
        auto id = parseSubscriptionId(it.key());
        if (id && (!smallest || *id < *smallest)) smallest = id;
    }
    if (!smallest) return std::nullopt;

    auto entry = strengths->find(std::to_string(*smallest));
    if (entry == strengths->end() || !entry->is_object() || entry->empty()) return std::nullopt;
    auto networkType = entry->find("networkType");
    auto signalStrength = entry->find("signalStrength");
    if (networkType == entry->end() || !networkType->is_string() || signalStrength == entry->end()) return std::nullopt;
    auto strength = wholeInt64(*signalStrength);
    if (!strength) return std::nullopt;
    return Report{networkType->get<std::string>(), *strength};
}

DataPacket makeRequest() { return DataPacket(requestType, Json::object()); }

}  // namespace ConnectivityReportPacket

}  // namespace orbilane
