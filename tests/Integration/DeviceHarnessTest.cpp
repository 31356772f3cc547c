// Two orbilane-linkharness processes in device mode: their links become devices, they pair
// through the device layer and a packet sent by one device reaches the other's service.

#include "HarnessProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using testing::HarnessProcess;
using Json = nlohmann::json;

fs::path makeHome(const std::string& name) {
    const char* root = std::getenv("ORBILANE_HOME");
    fs::path base = root ? fs::path(root) : fs::temp_directory_path();
    std::string pattern = (base / ("devices-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

struct Peer {
    std::unique_ptr<HarnessProcess> process;
    Json identity;
    std::string deviceId() const { return identity["packet"]["body"]["deviceId"]; }
    HarnessProcess* operator->() const { return process.get(); }
};

Peer startPeer(const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> all{"--home", makeHome(name).string(), "--name", name, "--devices"};
    all.insert(all.end(), args.begin(), args.end());
    Peer peer;
    peer.process = HarnessProcess::start(ORBILANE_LINKHARNESS_PATH, all, name);
    if (!peer.process) return peer;
    if (auto identity = peer.process->waitForEvent("identity")) peer.identity = *identity;
    return peer;
}

TEST(DeviceHarnessTest, TwoHostsPairAndAPacketReachesTheServiceOfTheOther) {
    Peer a = startPeer("alpha", {"--listen", "0", "--auto-accept"});
    ASSERT_TRUE(a.process);
    ASSERT_TRUE(a.identity.is_object());
    // Our identity carries the capabilities of the registered test service.
    EXPECT_EQ(a.identity["packet"]["body"]["incomingCapabilities"], Json::array({"kdeconnect.ping"}));
    const std::string address = "127.0.0.1:" + std::to_string(a.identity["port"].get<int>());
    Peer b = startPeer("beta", {"--connect", address, "--peer-identity", a.identity.dump()});
    ASSERT_TRUE(b.process);

    ASSERT_TRUE(a->waitForEvent("device", Json{{"deviceId", b.deviceId()}, {"reachable", true}}));
    ASSERT_TRUE(b->waitForEvent("device", Json{{"deviceId", a.deviceId()}, {"reachable", true}}));

    // Unpaired: the device refuses to send.
    b->command(R"(send {"type":"kdeconnect.ping"})");
    EXPECT_TRUE(b->waitForEvent("sent", Json{{"packetSent", false}}));

    b->command("request");
    ASSERT_TRUE(a->waitForEvent("pairingRequest", Json{{"deviceId", b.deviceId()}}));
    ASSERT_TRUE(a->waitForEvent("device", Json{{"deviceId", b.deviceId()}, {"pairingStatus", "Paired"}}));
    ASSERT_TRUE(b->waitForEvent("device", Json{{"deviceId", a.deviceId()}, {"pairingStatus", "Paired"}}));
    EXPECT_TRUE(a->waitForEvent("serviceSetup", Json{{"deviceId", b.deviceId()}}));
    EXPECT_TRUE(b->waitForEvent("serviceSetup", Json{{"deviceId", a.deviceId()}}));

    b->command(R"(send {"type":"kdeconnect.ping","body":{"message":"hello"}})");
    auto received = a->waitForEvent("servicePacket", Json{{"deviceId", b.deviceId()}});
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["packet"]["type"], "kdeconnect.ping");
    EXPECT_EQ((*received)["packet"]["body"]["message"], "hello");
    EXPECT_EQ((*received)["transport"], "lan");
    EXPECT_TRUE(b->waitForEvent("sent", Json{{"packetSent", true}}));

    // B goes away: A cleans the device's services up and lists it as unavailable.
    b->command("quit");
    ASSERT_TRUE(a->waitForEvent("device", Json{{"deviceId", b.deviceId()}, {"reachable", false}}));
    EXPECT_TRUE(a->waitForEvent("serviceCleanup", Json{{"deviceId", b.deviceId()}}));
    a->command("devices");
    auto lists = a->waitForEvent("devices");
    ASSERT_TRUE(lists);
    EXPECT_EQ((*lists)["unavailable"], Json::array({b.deviceId()}));
    EXPECT_EQ((*lists)["paired"], Json::array());

    if (::testing::Test::HasFailure()) {
        std::cerr << a->dump() << b->dump();
    }
}

}  // namespace
}  // namespace orbilane
