#include "Core/Packets/DataPacket.h"

#include "StubHostConfiguration.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orbilane {
namespace {

// The host the identity packets describe.
testing::StubHostConfiguration workstation() {
    testing::StubHostConfiguration config;
    config.name = "Workstation";
    config.id = "5D1F7C0E_2B4A_4C8E_9E3B_1A2B3C4D5E6F";
    config.incoming = {"kdeconnect.ping", "kdeconnect.battery", "kdeconnect.share.request"};
    config.outgoing = {"kdeconnect.ping", "kdeconnect.clipboard"};
    return config;
}

std::set<std::string> stringSetOf(const Json& array) {
    std::set<std::string> result;
    for (const auto& element : array) result.insert(element.get<std::string>());
    return result;
}

TEST(IdentityPacketTest, HasExactlyTheSixStandardKeys) {
    const auto config = workstation();
    const DataPacket packet = DataPacket::identityPacket(config);

    EXPECT_EQ(packet.type, "kdeconnect.identity");
    EXPECT_EQ(packet.type, DataPacket::identityPacketType);
    ASSERT_TRUE(packet.body.is_object());
    EXPECT_EQ(packet.body.size(), 6u);
    EXPECT_EQ(packet.body["deviceId"], config.id);
    EXPECT_EQ(packet.body["deviceName"], config.name);
    EXPECT_EQ(packet.body["deviceType"], "laptop");
    EXPECT_EQ(packet.body["protocolVersion"], 8);
    EXPECT_TRUE(packet.body["protocolVersion"].is_number_integer());
    EXPECT_EQ(packet.body["incomingCapabilities"].size(), config.incoming.size());
    EXPECT_EQ(stringSetOf(packet.body["incomingCapabilities"]), config.incoming);
    EXPECT_EQ(packet.body["outgoingCapabilities"].size(), config.outgoing.size());
    EXPECT_EQ(stringSetOf(packet.body["outgoingCapabilities"]), config.outgoing);

    // Every identity built is a new packet with a new id.
    EXPECT_GT(DataPacket::identityPacket(config).id, packet.id);
}

TEST(IdentityPacketTest, NamesEveryDeviceTypeAndWritesEmptyCapabilitiesAsArrays) {
    auto config = workstation();
    config.incoming.clear();
    config.outgoing.clear();
    const std::pair<DeviceType, const char*> types[] = {
        {DeviceType::Unknown, "unknown"}, {DeviceType::Desktop, "desktop"}, {DeviceType::Laptop, "laptop"},
        {DeviceType::Phone, "phone"},     {DeviceType::Tablet, "tablet"},   {DeviceType::TV, "tv"},
    };
    for (const auto& [type, text] : types) {
        config.type = type;
        const DataPacket packet = DataPacket::identityPacket(config);
        EXPECT_EQ(packet.body["deviceType"], text);
        EXPECT_EQ(packet.body["incomingCapabilities"], Json::array());
        EXPECT_EQ(packet.body["outgoingCapabilities"], Json::array());
    }
}

TEST(IdentityPacketTest, AdditionalPropertiesAddOrReplaceKeys) {
    const auto config = workstation();

    const DataPacket withPort = DataPacket::identityPacket(Json{{"tcpPort", 1716}}, config);
    EXPECT_EQ(withPort.body.size(), 7u);
    EXPECT_EQ(withPort.getTCPPort().value(), 1716);
    EXPECT_EQ(withPort.getDeviceName().value(), config.name);

    const DataPacket renamed = DataPacket::identityPacket(
        Json{{"deviceName", "Other"}, {"protocolVersion", 7}, {"targetDeviceId", "peer"}}, config);
    EXPECT_EQ(renamed.body.size(), 7u);
    EXPECT_EQ(renamed.getDeviceName().value(), "Other");
    EXPECT_EQ(renamed.getProtocolVersion().value(), 7u);
    EXPECT_EQ(renamed.body["targetDeviceId"], "peer");

    EXPECT_EQ(DataPacket::identityPacket(Json(), config).body.size(), 6u);
}

TEST(IdentityPacketTest, GettersReadBackWhatWasSent) {
    const auto config = workstation();
    const auto line = DataPacket::identityPacket(Json{{"tcpPort", 1716}}, config).serialize();
    ASSERT_TRUE(line);
    const auto received = DataPacket::fromData(std::string_view(line.value()).substr(0, line.value().size() - 1));
    ASSERT_TRUE(received);

    EXPECT_TRUE(received->validateIdentityType());
    EXPECT_EQ(received->getDeviceId().value(), config.id);
    EXPECT_EQ(received->getDeviceName().value(), config.name);
    EXPECT_EQ(received->getDeviceType().value(), "laptop");
    EXPECT_EQ(received->getProtocolVersion().value(), 8u);
    EXPECT_EQ(received->getTCPPort().value(), 1716);
    EXPECT_EQ(received->getIncomingCapabilities().value(), config.incoming);
    EXPECT_EQ(received->getOutgoingCapabilities().value(), config.outgoing);
}

// Each getter's result as text, so that one table covers getters of different types.
template <class T>
std::string describe(const Result<T, DataPacket::IdentityError>& result) {
    if (!result) return std::string("error ") + toString(result.error());
    if constexpr (std::is_same_v<T, std::string>) {
        return "\"" + result.value() + "\"";
    } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
        std::string text = "{";
        for (const auto& element : result.value()) text += (text.size() > 1 ? "," : "") + element;
        return text + "}";
    } else {
        return std::to_string(result.value());
    }
}

using Getter = std::function<std::string(const DataPacket&)>;
const Getter deviceId = [](const DataPacket& p) { return describe(p.getDeviceId()); };
const Getter deviceName = [](const DataPacket& p) { return describe(p.getDeviceName()); };
const Getter deviceType = [](const DataPacket& p) { return describe(p.getDeviceType()); };
const Getter protocolVersion = [](const DataPacket& p) { return describe(p.getProtocolVersion()); };
const Getter tcpPort = [](const DataPacket& p) { return describe(p.getTCPPort()); };
const Getter incoming = [](const DataPacket& p) { return describe(p.getIncomingCapabilities()); };
const Getter outgoing = [](const DataPacket& p) { return describe(p.getOutgoingCapabilities()); };

TEST(IdentityPacketTest, GetterTable) {
    struct Case {
        std::string body;
        Getter getter;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"deviceId":"abc"})", deviceId, "\"abc\""},
        // Ids conforming peers send, and the longest we take.
        {R"({"deviceId":"_0b8a7c2e_41d5_4f3a_9c1e_5d2f8a6b3c4d_"})", deviceId,
         "\"_0b8a7c2e_41d5_4f3a_9c1e_5d2f8a6b3c4d_\""},
        {R"({"deviceId":"0b8a7c2e-41d5-4f3a-9c1e-5d2f8a6b3c4d"})", deviceId,
         "\"0b8a7c2e-41d5-4f3a-9c1e-5d2f8a6b3c4d\""},
        {R"({"deviceId":"a3f09c1e5d2f8a6b3c4d0b8a7c2e41d5"})", deviceId, "\"a3f09c1e5d2f8a6b3c4d0b8a7c2e41d5\""},
        {R"({"deviceId":"Téléphone d'Anne"})", deviceId, "\"Téléphone d'Anne\""},
        {R"({"deviceId":")" + std::string(256, 'a') + R"("})", deviceId, "\"" + std::string(256, 'a') + "\""},
        // Ids that would name no record, forge log lines or grow without end.
        {R"({"deviceId":""})", deviceId, "error invalidDeviceId"},
        {R"({"deviceId":"abc\ndef"})", deviceId, "error invalidDeviceId"},
        {R"({"deviceId":"abc\u001b[31m"})", deviceId, "error invalidDeviceId"},
        {R"({"deviceId":"abc\u007f"})", deviceId, "error invalidDeviceId"},
        {R"({"deviceId":"abc\u0000"})", deviceId, "error invalidDeviceId"},
        {R"({"deviceId":")" + std::string(257, 'a') + R"("})", deviceId, "error invalidDeviceId"},
        {R"({"deviceId":5})", deviceId, "error invalidDeviceId"},
        {R"({})", deviceId, "error invalidDeviceId"},
        {R"({"deviceName":"Phone of Ann"})", deviceName, "\"Phone of Ann\""},
        {R"({"deviceName":null})", deviceName, "error invalidDeviceName"},
        {R"({"deviceType":"toaster"})", deviceType, "\"toaster\""},
        {R"({"deviceType":3})", deviceType, "error invalidDeviceType"},

        {R"({"protocolVersion":8})", protocolVersion, "8"},
        {R"({"protocolVersion":8.9})", protocolVersion, "8"},
        {R"({"protocolVersion":-1})", protocolVersion, "18446744073709551615"},
        {R"({"protocolVersion":18446744073709551615})", protocolVersion, "18446744073709551615"},
        {R"({"protocolVersion":1e20})", protocolVersion, "7766279631452241920"},
        {R"({"protocolVersion":true})", protocolVersion, "1"},
        {R"({"protocolVersion":"8"})", protocolVersion, "error invalidProtocolVersion"},
        {R"({"protocolVersion":null})", protocolVersion, "error invalidProtocolVersion"},
        {R"({})", protocolVersion, "error invalidProtocolVersion"},

        {R"({"tcpPort":1716})", tcpPort, "1716"},
        {R"({"tcpPort":1716.7})", tcpPort, "1716"},
        {R"({"tcpPort":70000})", tcpPort, "4464"},
        {R"({"tcpPort":-1})", tcpPort, "65535"},
        {R"({"tcpPort":false})", tcpPort, "0"},
        {R"({"tcpPort":"1716"})", tcpPort, "error invalidTCPPort"},
        {R"({})", tcpPort, "error invalidTCPPort"},

        {R"({"incomingCapabilities":["b","a","b"]})", incoming, "{a,b}"},
        {R"({"incomingCapabilities":[]})", incoming, "{}"},
        {R"({"incomingCapabilities":["a",1]})", incoming, "error invalidIncomingCapabilities"},
        {R"({"incomingCapabilities":"a"})", incoming, "error invalidIncomingCapabilities"},
        {R"({})", incoming, "error invalidIncomingCapabilities"},
        {R"({"outgoingCapabilities":["x"]})", outgoing, "{x}"},
        {R"({"outgoingCapabilities":[null]})", outgoing, "error invalidOutgoingCapabilities"},
        {R"({"incomingCapabilities":["x"]})", outgoing, "error invalidOutgoingCapabilities"},
    };
    for (const auto& c : cases) {
        const DataPacket packet(std::string(DataPacket::identityPacketType), Json::parse(c.body));
        EXPECT_EQ(c.getter(packet), c.expected) << c.body;
    }
}

TEST(IdentityPacketTest, EveryGetterFailsWithWrongTypeOnOtherPackets) {
    const auto config = workstation();
    const Json fullBody = DataPacket::identityPacket(Json{{"tcpPort", 1716}}, config).body;
    for (const char* type : {"kdeconnect.pair", "", "kdeconnect.identity ", "KDECONNECT.IDENTITY"}) {
        const DataPacket packet(type, fullBody);
        ASSERT_FALSE(packet.validateIdentityType());
        EXPECT_EQ(packet.validateIdentityType().error(), DataPacket::IdentityError::wrongType);
        for (const auto& getter : {deviceId, deviceName, deviceType, protocolVersion, tcpPort, incoming, outgoing}) {
            EXPECT_EQ(getter(packet), "error wrongType") << type;
        }
    }
}

}  // namespace
}  // namespace orbilane
