// Two orbilane-linkharness processes in device mode: their links become devices, they pair
// through the device layer and a packet sent by one device reaches the other's service.

#include "TcpForwarder.h"
#include "HarnessProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

Peer startPeer(const std::string& name, std::vector<std::string> args, fs::path home = {}) {
    if (home.empty()) home = makeHome(name);
    std::vector<std::string> all{"--home", home.string(), "--name", name, "--devices"};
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

// The stored record of `deviceId` in a home's settings; null when there is none.
Json storedRecord(const fs::path& home, const std::string& deviceId) {
    std::ifstream in(home / "config" / "org.zentrovia.Orbilane.json");
    const Json settings = Json::parse(in, nullptr, false);
    if (!settings.is_object()) return nullptr;
    return settings.value("com/orbilane/device/" + deviceId, Json());
}

// True when `harness` reported `peerId` Paired before the last time it reported it unreachable:
// the device manager kept it as paired when the link went.
bool pairedBeforeLost(const HarnessProcess& harness, const std::string& peerId) {
    const auto lines = harness.eventsMatching("device", Json{{"deviceId", peerId}});
    bool paired = false;
    for (const auto& line : lines) {
        if (line["reachable"] == false) return paired;
        paired = paired || line["pairingStatus"] == "Paired";
    }
    return false;
}

// New phones ask to pair and their link closes the moment our {"pair": true} reaches them (a
// hostile phone; the cut is made on the wire, so the phone's own program has the answer only
// as the link ends). Both ends keep every pairing: each device is Paired before it is lost, the
// desktop's record is saved with the certificate, and the next link of each phone opens Paired
// on both ends, after the desktop started again.
TEST(DeviceHarnessTest, PairingsAcceptedByAPeerThatLeavesAtOnceAreKeptOnBothEnds) {
    constexpr int phones = 10;
    const fs::path desktopHome = makeHome("desktop");
    Peer desktop = startPeer("desktop", {"--listen", "0", "--auto-accept"}, desktopHome);
    ASSERT_TRUE(desktop.process);
    ASSERT_TRUE(desktop.identity.is_object());
    testing::TcpForwarder cutter(static_cast<std::uint16_t>(desktop.identity["port"].get<int>()));
    ASSERT_NE(cutter.port(), 0);
    auto connectArgs = [](std::uint16_t port, const Peer& to) {
        return std::vector<std::string>{"--connect", "127.0.0.1:" + std::to_string(port), "--peer-identity",
                                        to.identity.dump()};
    };

    struct Phone {
        fs::path home;
        std::string id;
    };
    std::vector<Phone> phoneList;
    int desktopKept = 0, phonesKept = 0;
    for (int i = 0; i < phones; ++i) {
        SCOPED_TRACE("phone " + std::to_string(i));
        const std::string name = "phone" + std::to_string(i);
        const fs::path home = makeHome(name);
        auto args = connectArgs(cutter.port(), desktop);
        args.insert(args.end(), {"--type", "phone"});
        Peer phone = startPeer(name, args, home);
        ASSERT_TRUE(phone.process);
        ASSERT_TRUE(desktop->waitForEvent("device", Json{{"deviceId", phone.deviceId()}, {"reachable", true}}));
        ASSERT_TRUE(phone->waitForEvent("device", Json{{"deviceId", desktop.deviceId()}, {"reachable", true}}));
        cutter.cutAfterNextAnswer();
        phone->command("request");
        ASSERT_TRUE(phone->waitForEvent("device", Json{{"deviceId", desktop.deviceId()}, {"reachable", false}}));
        ASSERT_TRUE(desktop->waitForEvent("device", Json{{"deviceId", phone.deviceId()}, {"reachable", false}}));
        desktopKept += pairedBeforeLost(*desktop.process, phone.deviceId());
        phonesKept += pairedBeforeLost(*phone.process, desktop.deviceId());
        phone->command("quit");
        EXPECT_EQ(phone->waitForExit(), 0);
        phoneList.push_back({home, phone.deviceId()});
    }
    EXPECT_EQ(desktopKept, phones) << "the desktop's devices Paired before the link went";
    EXPECT_EQ(phonesKept, phones) << "the phones' devices Paired before the link went";

    desktop->command("devices");
    auto lists = desktop->waitForEvent("devices");
    ASSERT_TRUE(lists);
    int listed = 0;
    for (const auto& phone : phoneList) {
        for (const auto& id : (*lists)["unavailable"]) listed += id == phone.id;
    }
    EXPECT_EQ(listed, phones) << "paired and offline: " << (*lists)["unavailable"].dump();
    desktop->command("quit");
    ASSERT_EQ(desktop->waitForExit(), 0);
    int saved = 0;
    for (const auto& phone : phoneList) {
        const Json record = storedRecord(desktopHome, phone.id);
        saved += record.is_object() && record.value("isPaired", false) && !record.value("certificateName", "").empty();
    }
    EXPECT_EQ(saved, phones) << "records saved paired with the certificate";

    // The next link of each phone, straight to the desktop started again.
    Peer again = startPeer("desktop", {"--listen", "0"}, desktopHome);
    ASSERT_TRUE(again.process);
    int desktopOpenedPaired = 0, phonesOpenedPaired = 0;
    for (const auto& phone : phoneList) {
        Peer next = startPeer("phone", connectArgs(static_cast<std::uint16_t>(again.identity["port"].get<int>()), again),
                              phone.home);
        ASSERT_TRUE(next.process);
        auto seen = again->waitForEvent("device", Json{{"deviceId", phone.id}, {"reachable", true}});
        auto seenByPhone = next->waitForEvent("device", Json{{"deviceId", again.deviceId()}, {"reachable", true}});
        ASSERT_TRUE(seen && seenByPhone);
        desktopOpenedPaired += (*seen)["pairingStatus"] == "Paired";
        phonesOpenedPaired += (*seenByPhone)["pairingStatus"] == "Paired";
        next->command("quit");
        EXPECT_EQ(next->waitForExit(), 0);
    }
    EXPECT_EQ(desktopOpenedPaired, phones) << "next links the desktop opened Paired";
    EXPECT_EQ(phonesOpenedPaired, phones) << "next links the phones opened Paired";
    if (::testing::Test::HasFailure()) std::cerr << desktop->dump() << again->dump();
}

}  // namespace
}  // namespace orbilane
