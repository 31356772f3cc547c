#include "Core/Packets/DataPacket.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <system_error>

namespace orbilane {

namespace {

// A decimal id sent as a string: optional sign, at least one digit, nothing else, in range.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes a minus sign but not a plus sign; a plus must be followed by a digit so
    // that "+-5" is refused.
    if (first != last && *first == '+') {
        ++first;
        if (first == last || *first < '0' || *first > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value, 10);
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

void appendInteger(std::string& out, std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

using Serializer = nlohmann::detail::serializer<Json>;

Serializer makeSerializer(std::string& out) {
    return Serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::strict);
}

constexpr unsigned kPrettyIndent = 2;

}  // namespace

const char* DataPacket::key(Property property) {
    switch (property) {
        case Property::id: return "id";
        case Property::type: return "type";
        case Property::body: return "body";
        case Property::payloadSize: return "payloadSize";
        case Property::payloadInfo: return "payloadTransferInfo";
    }
    return "";
}

const char* DataPacket::key(IdentityProperty property) {
    switch (property) {
        case IdentityProperty::deviceId: return "deviceId";
        case IdentityProperty::deviceName: return "deviceName";
        case IdentityProperty::deviceType: return "deviceType";
        case IdentityProperty::incomingCapabilities: return "incomingCapabilities";
        case IdentityProperty::outgoingCapabilities: return "outgoingCapabilities";
        case IdentityProperty::protocolVersion: return "protocolVersion";
        case IdentityProperty::tcpPort: return "tcpPort";
        case IdentityProperty::targetDeviceId: return "targetDeviceId";
        case IdentityProperty::targetProtocolVersion: return "targetProtocolVersion";
    }
    return "";
}

std::int64_t DataPacket::nextId() {
    // Ids are never reused while the process runs; the increment is the only shared step.
    static std::atomic<std::int64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

DataPacket::DataPacket(std::string type, Json body) : DataPacket(ReceivedTag{}, nextId(), std::move(type), std::move(body)) {}

DataPacket::DataPacket(ReceivedTag, std::int64_t id, std::string type, Json body)
    : id(id), type(std::move(type)), body(std::move(body)) {
    // `{}` as an argument is a JSON null: take it as the empty body it was meant to be.
    if (this->body.is_null()) this->body = Json::object();
    assert(this->body.is_object());
}

std::optional<DataPacket> DataPacket::fromData(std::string_view line) {
    auto parsed = parsePeerJson(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto& object = parsed->get_ref<Json::object_t&>();

    const auto idIt = object.find(key(Property::id));
    if (idIt == object.end()) return std::nullopt;
    std::optional<std::int64_t> id;
    if (idIt->second.is_string()) {
        id = parseDecimalInt64(idIt->second.get_ref<const std::string&>());
    } else if (const auto number = jsonNumberCountingBool(idIt->second)) {
        id = number->integerPart();
    }
    if (!id) return std::nullopt;

    const auto typeIt = object.find(key(Property::type));
    if (typeIt == object.end() || !typeIt->second.is_string()) return std::nullopt;
    const auto bodyIt = object.find(key(Property::body));
    if (bodyIt == object.end() || !bodyIt->second.is_object()) return std::nullopt;

    // The parsed document is discarded, so its type and body move into the packet uncopied.
    std::optional<DataPacket> packet(DataPacket(ReceivedTag{}, *id, std::move(typeIt->second.get_ref<std::string&>()),
                                                std::move(bodyIt->second)));

    const auto infoIt = object.find(key(Property::payloadInfo));
    if (infoIt != object.end() && infoIt->second.is_object()) {
        packet->payloadInfo = std::move(infoIt->second);
        // A size of 0 or less, or one that is not a number, means the size is unknown.
        const auto sizeIt = object.find(key(Property::payloadSize));
        if (sizeIt != object.end()) {
            if (const auto number = jsonNumber(sizeIt->second)) {
                const auto size = number->integerPart();
                if (size && *size >= 1) packet->payloadSize = *size;
                packet->payloadAnnouncedEmpty = sizeIt->second.is_number_integer() && sizeIt->second == 0;
            }
        }
    }
    return packet;
}

bool DataPacket::hasPayload() const { return payload != nullptr || downloadTask != nullptr; }

void DataPacket::writeLine(std::string& out, bool pretty) const {
    // Written piece by piece rather than through a JSON object holding a copy of the body.
    Serializer serializer = makeSerializer(out);
    const unsigned indent = pretty ? kPrettyIndent : 0;
    const auto writeKey = [&](Property property, bool first) {
        if (!first) out.push_back(',');
        if (pretty) {
            out.push_back('\n');
            out.append(indent, ' ');
        }
        out.push_back('"');
        out.append(key(property));
        out.append(pretty ? "\": " : "\":");
    };
    const auto writeValue = [&](const Json& value) { serializer.dump(value, pretty, false, indent, indent); };

    out.push_back('{');
    writeKey(Property::id, true);
    appendInteger(out, id);
    writeKey(Property::type, false);
    writeValue(Json(type));  // a short copy; the escaper is not public on its own
    writeKey(Property::body, false);
    writeValue(body);
    if (hasPayload()) {
        writeKey(Property::payloadSize, false);
        appendInteger(out, payloadSize.value_or(-1));
        writeKey(Property::payloadInfo, false);
        if (payloadInfo) {
            writeValue(*payloadInfo);
        } else {
            out.append("null");
        }
    }
    if (pretty) out.push_back('\n');
    out.append("}\n");
}

Result<std::string, DataPacket::SerializationError> DataPacket::serialize(SerializationOptions options) const {
    if (!holdsOnlyFiniteNumbers(body) || (hasPayload() && payloadInfo && !holdsOnlyFiniteNumbers(*payloadInfo))) {
        return unexpected(SerializationError::nonFiniteNumber);
    }
    std::string line;
    try {
        writeLine(line, options == SerializationOptions::prettyPrinted);
    } catch (const Json::type_error&) {
        // The only refusal left to the writer: a string that is not valid UTF-8.
        return unexpected(SerializationError::invalidUtf8);
    }
    return line;
}

std::string DataPacket::description() const {
    auto text = serialize(SerializationOptions::prettyPrinted);
    if (!text) return std::string("Could not serialize data packet: ") + toString(text.error());
    return std::move(text).value();
}

const char* toString(DataPacket::SerializationError error) {
    switch (error) {
        case DataPacket::SerializationError::nonFiniteNumber: return "a number is not finite";
        case DataPacket::SerializationError::invalidUtf8: return "a string is not valid UTF-8";
    }
    return "unknown error";
}

// ---- Identity packet

DataPacket DataPacket::identityPacket(const HostConfiguration& config) { return identityPacket(Json(), config); }

DataPacket DataPacket::identityPacket(Json additionalProperties, const HostConfiguration& config) {
    Json body = Json::object();
    body[key(IdentityProperty::deviceId)] = config.hostDeviceId();
    body[key(IdentityProperty::deviceName)] = config.hostDeviceName();
    body[key(IdentityProperty::deviceType)] = toString(config.hostDeviceType());
    body[key(IdentityProperty::protocolVersion)] = hostProtocolVersion;
    body[key(IdentityProperty::outgoingCapabilities)] = config.outgoingCapabilities();
    body[key(IdentityProperty::incomingCapabilities)] = config.incomingCapabilities();
    if (additionalProperties.is_object()) {
        for (auto& [name, value] : additionalProperties.get_ref<Json::object_t&>()) body[name] = std::move(value);
    }
    return DataPacket(std::string(identityPacketType), std::move(body));
}

Result<void, DataPacket::IdentityError> DataPacket::validateIdentityType() const {
    if (type != identityPacketType) return unexpected(IdentityError::wrongType);
    return {};
}

const Json* DataPacket::identityValue(IdentityProperty property) const {
    if (!body.is_object()) return nullptr;
    const auto& object = body.get_ref<const Json::object_t&>();
    const auto it = object.find(key(property));
    return it == object.end() ? nullptr : &it->second;
}

namespace {

template <class T>
using IdentityResult = Result<T, DataPacket::IdentityError>;

IdentityResult<std::string> stringValue(const Json* value, DataPacket::IdentityError failure) {
    if (value == nullptr || !value->is_string()) return unexpected(failure);
    return value->get_ref<const std::string&>();
}

IdentityResult<std::set<std::string>> stringSet(const Json* value, DataPacket::IdentityError failure) {
    if (value == nullptr || !value->is_array()) return unexpected(failure);
    std::set<std::string> result;
    for (const auto& element : value->get_ref<const Json::array_t&>()) {
        if (!element.is_string()) return unexpected(failure);
        result.insert(element.get_ref<const std::string&>());
    }
    return result;
}

}  // namespace

// An id is refused when empty, longer than this or holding a control character: it names the
// peer's record, its pairing and its log lines, and no conforming peer sends such an id.
constexpr std::size_t maxDeviceIdLength = 256;

Result<std::string, DataPacket::IdentityError> DataPacket::getDeviceId() const {
    if (auto valid = validateIdentityType(); !valid) return unexpected(valid.error());
    auto id = stringValue(identityValue(IdentityProperty::deviceId), IdentityError::invalidDeviceId);
    if (!id) return id;
    const std::string& value = id.value();
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    if (value.empty() || value.size() > maxDeviceIdLength || control) return unexpected(IdentityError::invalidDeviceId);
    return id;
}

Result<std::string, DataPacket::IdentityError> DataPacket::getDeviceName() const {
    if (auto valid = validateIdentityType(); !valid) return unexpected(valid.error());
    return stringValue(identityValue(IdentityProperty::deviceName), IdentityError::invalidDeviceName);
}

Result<std::string, DataPacket::IdentityError> DataPacket::getDeviceType() const {
    if (auto valid = validateIdentityType(); !valid) return unexpected(valid.error());
    return stringValue(identityValue(IdentityProperty::deviceType), IdentityError::invalidDeviceType);
}

Result<std::uint64_t, DataPacket::IdentityError> DataPacket::getProtocolVersion() const {
    if (auto valid = validateIdentityType(); !valid) return unexpected(valid.error());
    const Json* value = identityValue(IdentityProperty::protocolVersion);
    const auto number = value ? jsonNumberCountingBool(*value) : std::nullopt;
    const auto version = number ? number->wrappedToUInt64() : std::nullopt;
    if (!version) return unexpected(IdentityError::invalidProtocolVersion);
    return *version;
}

Result<std::uint16_t, DataPacket::IdentityError> DataPacket::getTCPPort() const {
    if (auto valid = validateIdentityType(); !valid) return unexpected(valid.error());
    const Json* value = identityValue(IdentityProperty::tcpPort);
    const auto number = value ? jsonNumberCountingBool(*value) : std::nullopt;
    const auto port = number ? number->wrappedToUInt16() : std::nullopt;
    if (!port) return unexpected(IdentityError::invalidTCPPort);
    return *port;
}

Result<std::set<std::string>, DataPacket::IdentityError> DataPacket::getIncomingCapabilities() const {
    if (auto valid = validateIdentityType(); !valid) return unexpected(valid.error());
    return stringSet(identityValue(IdentityProperty::incomingCapabilities), IdentityError::invalidIncomingCapabilities);
}

Result<std::set<std::string>, DataPacket::IdentityError> DataPacket::getOutgoingCapabilities() const {
    if (auto valid = validateIdentityType(); !valid) return unexpected(valid.error());
    return stringSet(identityValue(IdentityProperty::outgoingCapabilities), IdentityError::invalidOutgoingCapabilities);
}

const char* toString(DataPacket::IdentityError error) {
    switch (error) {
        case DataPacket::IdentityError::wrongType: return "wrongType";
        case DataPacket::IdentityError::invalidDeviceId: return "invalidDeviceId";
        case DataPacket::IdentityError::invalidDeviceName: return "invalidDeviceName";
        case DataPacket::IdentityError::invalidDeviceType: return "invalidDeviceType";
        case DataPacket::IdentityError::invalidProtocolVersion: return "invalidProtocolVersion";
        case DataPacket::IdentityError::invalidTCPPort: return "invalidTCPPort";
        case DataPacket::IdentityError::invalidIncomingCapabilities: return "invalidIncomingCapabilities";
        case DataPacket::IdentityError::invalidOutgoingCapabilities: return "invalidOutgoingCapabilities";
    }
    return "unknown";
}

}  // namespace orbilane
