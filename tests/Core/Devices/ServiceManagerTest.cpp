#include "Core/Devices/ServiceManager.h"

#include "Core/Devices/DeviceTestSupport.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using testing::makeService;
using testing::registerAllServices;

struct ServiceManagerTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> config = testing::makeConfiguration();
    ServiceManager manager;

    std::shared_ptr<Device> offlineDevice(const std::string& id) {
        return Device::createOffline(config->deviceConfig(id));
    }
    static std::vector<std::string> names(const std::vector<std::shared_ptr<Service>>& services) {
        std::vector<std::string> result;
        for (const auto& service : services) result.push_back(service->id());
        return result;
    }
};

TEST_F(ServiceManagerTest, CapabilityUnionsOfTheFourteenServicesGoIntoTheIdentity) {
    auto shared = std::make_shared<ServiceManager>();
    EXPECT_TRUE(shared->incomingCapabilities().empty());
    registerAllServices(*shared);
    EXPECT_EQ(shared->incomingCapabilities().size(), 17u);
    EXPECT_EQ(shared->outgoingCapabilities().size(), 18u);

    config->setCapabilitiesDataSource(shared);
    const auto identity = DataPacket::identityPacket(*config);
    EXPECT_EQ(identity.getIncomingCapabilities().value(), shared->incomingCapabilities());
    EXPECT_EQ(identity.getOutgoingCapabilities().value(), shared->outgoingCapabilities());
}

TEST_F(ServiceManagerTest, MatchingKeepsRegistrationOrder) {
    registerAllServices(manager);
    struct Case {
        std::set<std::string> deviceSends;
        std::vector<std::string> chain;
    };
    const std::vector<Case> cases = {
        {{"kdeconnect.ping"}, {"org.zentrovia.services.ping"}},
        {{"kdeconnect.mousepad.request", "kdeconnect.battery"},
         {"org.zentrovia.services.battery", "org.zentrovia.services.remotekeyboard"}},
        {{"kdeconnect.unknown"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(manager.servicesSupportingIncomingCapabilities(c.deviceSends)), c.chain);
    }
    // Input from this host has nothing to take but something to send.
    const auto senders = names(manager.servicesSupportingOutgoingCapabilities({"kdeconnect.mousepad.request"}));
    EXPECT_EQ(senders, std::vector<std::string>{"org.zentrovia.services.mactoremoteinput"});
}

TEST_F(ServiceManagerTest, EnablementFollowsDeviceThenDefaultThenOn) {
    auto ping = makeService("org.zentrovia.services.ping");
    manager.add(ping);

    // Without configuration: everything on, switching stores nothing.
    manager.setEnabled(false, *ping, std::nullopt);
    EXPECT_TRUE(manager.isEnabled(*ping, "a"));

    manager.setConfiguration(config);
    EXPECT_TRUE(manager.isEnabled(*ping, "a"));
    manager.setEnabled(true, *ping, std::string("a"));
    manager.setEnabled(false, *ping, std::nullopt);
    EXPECT_TRUE(manager.isEnabled(*ping, "a")) << "the device's own true beats the default";
    EXPECT_FALSE(manager.isEnabled(*ping, "b")) << "no own value: the default decides";
    manager.setEnabled(false, *ping, std::string("a"));
    EXPECT_FALSE(manager.isEnabled(*ping, "a"));

    // A stored value that is not a boolean counts as absent: enabled.
    config->serviceConfig(ping->id())->setEnabled(std::nullopt, std::nullopt);
    const std::string key = config->serviceConfig(ping->id())->configKeyPrefix() + "b";
    config->userDefaults()->set(key, nlohmann::json{{"isEnabled", "false"}});
    EXPECT_TRUE(manager.isEnabled(*ping, "b"));
}

TEST_F(ServiceManagerTest, SetupSetsUpEnabledAndCleansUpDisabledServicesOnceEach) {
    std::vector<std::string> log;
    auto services = registerAllServices(manager, &log);
    manager.setConfiguration(config);
    manager.setEnabled(false, *services[5], std::string("dev"));  // ping

    auto device = offlineDevice("dev");
    manager.setup(device);
    ASSERT_EQ(log.size(), services.size());
    for (std::size_t i = 0; i < services.size(); ++i) {
        const std::string expected = std::string(services[i]->name()) + (i == 5 ? ":cleanup:dev" : ":setup:dev");
        EXPECT_EQ(log[i], expected);
    }

    log.clear();
    manager.cleanup(device);
    ASSERT_EQ(log.size(), services.size());
    for (const auto& entry : log) EXPECT_NE(entry.find(":cleanup:dev"), std::string::npos);
}

TEST_F(ServiceManagerTest, ServiceOfTypeAndDuplicates) {
    struct Other : testing::RecordingService {
        using RecordingService::RecordingService;
    };
    EXPECT_EQ(manager.service<Other>(), nullptr);
    auto ping = makeService("org.zentrovia.services.ping");
    auto other = std::make_shared<Other>(knownService("org.zentrovia.services.ping"));
    manager.add(ping);
    manager.add(other);
    manager.add(ping);
    EXPECT_EQ(manager.service<Other>(), other);
    EXPECT_EQ(manager.service<testing::RecordingService>(), ping);
    EXPECT_EQ(manager.servicesSupportingIncomingCapabilities({"kdeconnect.ping"}).size(), 3u);
}

TEST_F(ServiceManagerTest, ActionsRunOnlyOnPairedDevices) {
    auto ping = makeService("org.zentrovia.services.ping");
    auto device = offlineDevice("dev");
    const ServiceAction action{7, ServiceAction::defaultGroup, "Ping", "Sends a ping", ping, device};

    action.perform();
    EXPECT_TRUE(ping->calls.empty());

    config->deviceConfig("dev")->setIsPaired(true);
    const ServiceAction paired{7, "setup", "Ping", "", ping, offlineDevice("dev")};
    paired.perform();
    EXPECT_EQ(ping->calls, std::vector<std::string>{"perform:7:dev"});
}

TEST(StableHashingTest, Sha256AsLowerCaseHex) {
    EXPECT_EQ(StableHashing::sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(StableHashing::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // UTF-8 bytes of "é" (c3 a9).
    EXPECT_EQ(StableHashing::sha256("\xc3\xa9"), StableHashing::sha256(std::string("\xc3\xa9")));
    EXPECT_NE(StableHashing::sha256("\xc3\xa9"), StableHashing::sha256("e"));
}

}  // namespace
}  // namespace orbilane
