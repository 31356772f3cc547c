#pragma once
// The unit of exchange between two peers: a packet type, a JSON object body, an id and,
// optionally, the description of a payload that travels over a separate socket. On a link a
// packet is one line: compact JSON followed by one 0x0A byte.

#include "Core/Configuration/HostConfiguration.h"
#include "Core/Packets/Protocol.h"
#include "Core/Packets/PayloadDownload.h"
#include "Core/Utils/Streams.h"
#include "Core/Utils/Json.h"
#include "Core/Utils/Result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orbilane {

class DataPacket {
public:
    // Top-level keys of a packet line.
    enum class Property { id, type, body, payloadSize, payloadInfo };
    static const char* key(Property property);

    enum class SerializationOptions { compact, prettyPrinted };
    enum class SerializationError {
        nonFiniteNumber,  // NaN or an infinity somewhere in the body or payload info
        invalidUtf8,      // a string that is not valid UTF-8
    };

    // A new packet with the next id of the process-wide counter. A null body becomes an empty
    // object; a body must be an object.
    DataPacket(std::string type, Json body);

    // A received line without its 0x0A. Nothing when the line is not an acceptable packet.
    static std::optional<DataPacket> fromData(std::string_view line);

    // The packet as one line ending in 0x0A. Fails, without writing anything, on a value JSON
    // cannot carry.
    Result<std::string, SerializationError> serialize(SerializationOptions options = SerializationOptions::compact) const;

    // True when the packet has a payload stream or a download task.
    bool hasPayload() const;

    // The pretty-printed packet, for logs.
    std::string description() const;

    std::int64_t id;
    std::string type;
    Json body;
    std::shared_ptr<InputStream> payload;
    // Payload length in bytes; none means unknown.
    std::optional<std::int64_t> payloadSize;
    // A received packet said "payloadSize": 0 in so many words. Its size still reads as
    // unknown; a transfer that ends cleanly without a byte is then an empty payload.
    bool payloadAnnouncedEmpty = false;
    // The "payloadTransferInfo" object: ours carries the payload port, a peer's says where to fetch.
    std::optional<Json> payloadInfo;
    std::shared_ptr<PayloadDownload> downloadTask;

    // ---- Identity packet: the first packet two peers exchange, saying who they are.

    static constexpr std::string_view identityPacketType = "kdeconnect.identity";
    // The protocol version this host speaks.
    static constexpr int hostProtocolVersion = protocol::hostVersion;

    enum class IdentityProperty {
        deviceId,
        deviceName,
        deviceType,
        incomingCapabilities,
        outgoingCapabilities,
        protocolVersion,
        tcpPort,
        targetDeviceId,
        targetProtocolVersion,
    };
    static const char* key(IdentityProperty property);

    enum class IdentityError {
        wrongType,
        invalidDeviceId,
        invalidDeviceName,
        invalidDeviceType,
        invalidProtocolVersion,
        invalidTCPPort,
        invalidIncomingCapabilities,
        invalidOutgoingCapabilities,
    };

    // The host's identity: device id, name and type, protocol version and both capability lists.
    static DataPacket identityPacket(const HostConfiguration& config);
    // As above, then each key of `additionalProperties` (an object; null adds nothing) is set,
    // replacing a standard key of the same name.
    static DataPacket identityPacket(Json additionalProperties, const HostConfiguration& config);

    Result<void, IdentityError> validateIdentityType() const;

    // Each getter first checks the packet type, so a packet of another type fails with
    // wrongType whatever its body holds.
    Result<std::string, IdentityError> getDeviceId() const;
    Result<std::string, IdentityError> getDeviceName() const;
    // The type as sent; any string passes.
    Result<std::string, IdentityError> getDeviceType() const;
    // Truncated, then reduced modulo 2^64; a boolean counts as 1 or 0.
    Result<std::uint64_t, IdentityError> getProtocolVersion() const;
    // Truncated, then reduced modulo 2^16; a boolean counts as 1 or 0.
    Result<std::uint16_t, IdentityError> getTCPPort() const;
    Result<std::set<std::string>, IdentityError> getIncomingCapabilities() const;
    Result<std::set<std::string>, IdentityError> getOutgoingCapabilities() const;

private:
    struct ReceivedTag {};
    DataPacket(ReceivedTag, std::int64_t id, std::string type, Json body);

    static std::int64_t nextId();
    void writeLine(std::string& out, bool pretty) const;
    const Json* identityValue(IdentityProperty property) const;
};

const char* toString(DataPacket::IdentityError error);
const char* toString(DataPacket::SerializationError error);

}  // namespace orbilane
