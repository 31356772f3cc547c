#include "Core/Configuration/Configuration.h"

#include "Core/Configuration/CertificateUtils.h"
#include "FakeLoginItemService.h"
#include "LogCapture.h"
#include "MemoryKeychain.h"
#include "RecordingUserNotificationCenter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace orbilane {
namespace {

using Json = nlohmann::json;

class Capabilities : public CapabilitiesDataSource {
public:
    std::set<std::string> incomingCapabilities() const override { return {"kdeconnect.ping", "kdeconnect.battery"}; }
    std::set<std::string> outgoingCapabilities() const override { return {"kdeconnect.ping"}; }
};

class ConfigurationTest : public ::testing::Test {
protected:
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>();
    std::shared_ptr<testing::MemoryKeychain> keychain = std::make_shared<testing::MemoryKeychain>();
    std::shared_ptr<testing::FakeLoginItemService> loginItems = std::make_shared<testing::FakeLoginItemService>();
    std::shared_ptr<testing::RecordingUserNotificationCenter> notifications =
        std::make_shared<testing::RecordingUserNotificationCenter>();

    Configuration makeConfiguration() { return Configuration(defaults, {keychain, loginItems, notifications}); }

    // A certificate of its own for a peer, made once per test binary (RSA keys are slow).
    static const Certificate& peerCertificate(int which) {
        static const std::vector<Certificate> certificates = [] {
            std::vector<Certificate> made;
            for (int i = 0; i < 2; ++i) {
                testing::MemoryKeychain scratch;
                auto identity = CertificateUtils::createIdentity(scratch, "peer", "peer" + std::to_string(i), 3600);
                made.push_back(identity.value().certificate);
            }
            return made;
        }();
        return certificates.at(which);
    }
};

TEST_F(ConfigurationTest, FreshStoreGetsHostIdAndLabelThatLaterConstructionsKeep) {
    auto config = makeConfiguration();
    const std::string id = config.hostDeviceId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}_[0-9A-F]{4}_4[0-9A-F]{3}_[89AB][0-9A-F]{3}_[0-9A-F]{12}")))
        << id;
    EXPECT_EQ(defaults->string("hostCertificateName"), "Orbilane Host");

    auto again = makeConfiguration();
    EXPECT_EQ(again.hostDeviceId(), id);
    EXPECT_NE(Configuration::generateDeviceId(), id);
}

TEST_F(ConfigurationTest, HostTypeFromStoredIndex) {
    auto config = makeConfiguration();
    EXPECT_EQ(config.hostDeviceType(), DeviceType::Desktop);
    const std::pair<int, DeviceType> cases[] = {{0, DeviceType::Desktop}, {1, DeviceType::Laptop},
                                                {2, DeviceType::Phone},   {3, DeviceType::Tablet},
                                                {4, DeviceType::TV},      {5, DeviceType::Unknown},
                                                {-1, DeviceType::Unknown}};
    for (auto [index, type] : cases) {
        defaults->set("org.zentrovia.preferences.devicetype", index);
        EXPECT_EQ(config.hostDeviceType(), type) << index;
    }
}

TEST_F(ConfigurationTest, CapabilitiesComeFromTheSourceWhileItLives) {
    auto config = makeConfiguration();
    EXPECT_TRUE(config.incomingCapabilities().empty());
    auto source = std::make_shared<Capabilities>();
    config.setCapabilitiesDataSource(source);
    EXPECT_EQ(config.incomingCapabilities().size(), 2u);
    EXPECT_EQ(config.outgoingCapabilities(), std::set<std::string>{"kdeconnect.ping"});
    source.reset();
    EXPECT_TRUE(config.incomingCapabilities().empty());
    EXPECT_TRUE(config.outgoingCapabilities().empty());
}

TEST_F(ConfigurationTest, RecordKeysAndCertificateLabelsEncodeTheId) {
    const std::pair<std::string, std::string> cases[] = {
        {"Abc-09._~", "Abc-09._~"},
        {"my phone", "my%20phone"},
        {"a/b?c#d%", "a%2Fb%3Fc%23d%25"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"x!$&'()*+,;=:[]", "x!$&'()*+,;=:[]"},
    };
    for (const auto& [id, encoded] : cases) {
        EXPECT_EQ(DeviceConfiguration::configKey(id), "com/orbilane/device/" + encoded);
        EXPECT_EQ(DeviceConfiguration::defaultCertificateName(id), "Orbilane Client (" + encoded + ")");
        EXPECT_EQ(percentDecode(encoded), id);
    }
}

TEST_F(ConfigurationTest, KnownDevicesListEveryRecordAndDecodeIds) {
    auto config = makeConfiguration();
    EXPECT_TRUE(config.knownDeviceConfigs().empty());

    config.deviceConfig("plain_id")->setName("Tablet");
    auto spaced = config.deviceConfig("my phone");
    spaced->setIsPaired(true);

    std::map<std::string, bool> paired;
    for (const auto& device : config.knownDeviceConfigs()) paired[device->deviceId()] = device->isPaired();
    EXPECT_EQ(paired, (std::map<std::string, bool>{{"plain_id", false}, {"my phone", true}}));
}

TEST_F(ConfigurationTest, SettersWriteTheWholeRecordOnlyOnChange) {
    auto config = makeConfiguration();
    auto device = config.deviceConfig("dev1");
    int writes = 0;
    auto token = defaults->observe(DeviceConfiguration::configKey("dev1"), [&](const std::string&) { ++writes; });

    device->setName("");  // the initial value
    EXPECT_EQ(writes, 0);
    EXPECT_FALSE(defaults->object(DeviceConfiguration::configKey("dev1")));

    device->setName("Pixel");
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(*defaults->object(DeviceConfiguration::configKey("dev1")),
              (Json{{"name", "Pixel"}, {"type", "unknown"}, {"isPaired", false}, {"certificateName", ""},
                    {"hwAddresses", Json::array()}}));
    device->setName("Pixel");
    device->setType(DeviceType::Unknown);
    EXPECT_EQ(writes, 1);

    device->addHwAddress("0:1b:0:a:b:c");
    device->addHwAddress("0:1b:0:a:b:d");
    device->addHwAddress("0:1b:0:a:b:c");
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(device->hwAddresses(), (std::vector<std::string>{"0:1b:0:a:b:c", "0:1b:0:a:b:d"}));
}

// Every host that links leaves a record; of the unpaired ones only the most recently seen
// stay. Paired records, and one whose certificate is stored on the way to pairing, always do.
TEST_F(ConfigurationTest, UnpairedRecordsAreKeptForTheMostRecentlySeenOnly) {
    auto config = makeConfiguration();
    auto paired = config.deviceConfig("paired");
    paired->setCertificate(peerCertificate(0));
    paired->setIsPaired(true);
    config.deviceConfig("pairing")->setCertificate(peerCertificate(1));
    config.deviceConfig("from-an-older-version")->setName("Old");  // never stamped: oldest of all
    auto unpairedIds = [&] {
        std::set<std::string> ids;
        for (const auto& record : config.knownDeviceConfigs()) {
            if (!record->isPaired() && record->certificateName().empty()) ids.insert(record->deviceId());
        }
        return ids;
    };

    testing::LogCapture logs;
    for (int i = 0; i < 40; ++i) {
        config.deviceConfig("peer-" + std::to_string(i))->setName("Peer");
        config.recordDeviceSeen("peer-" + std::to_string(i));
        EXPECT_LE(unpairedIds().size(), Configuration::maxUnpairedDeviceRecords);
    }
    std::set<std::string> expected;
    for (int i = 8; i < 40; ++i) expected.insert("peer-" + std::to_string(i));
    EXPECT_EQ(unpairedIds(), expected);
    EXPECT_TRUE(config.deviceConfig("paired")->isPaired());
    EXPECT_TRUE(config.deviceConfig("paired")->certificate());
    EXPECT_TRUE(config.deviceConfig("pairing")->certificate());
    EXPECT_TRUE(logs.contains("config", "Forgot the records of 1 unpaired devices seen longest ago; 32 are kept"));

    // Seen again, the oldest of them is the newest: the next newcomer pushes out the one after it.
    config.recordDeviceSeen("peer-8");
    config.recordDeviceSeen("peer-40");
    EXPECT_TRUE(unpairedIds().count("peer-8"));
    EXPECT_FALSE(unpairedIds().count("peer-9"));
    EXPECT_TRUE(unpairedIds().count("peer-40"));
    EXPECT_GT(config.deviceConfig("peer-40")->lastSeen(), config.deviceConfig("peer-8")->lastSeen());
}

TEST_F(ConfigurationTest, ObjectsOfOneDeviceFollowEachOther) {
    auto config = makeConfiguration();
    auto first = config.deviceConfig("dev1");
    auto second = config.deviceConfig("dev1");
    first->setIsPaired(true);
    first->setType(DeviceType::Phone);
    EXPECT_TRUE(second->isPaired());
    EXPECT_EQ(second->type(), DeviceType::Phone);
}

TEST_F(ConfigurationTest, RecordFieldsOfTheWrongTypeKeepCurrentValues) {
    defaults->set(DeviceConfiguration::configKey("dev1"),
                  Json{{"name", 42}, {"type", "toaster"}, {"isPaired", "yes"}, {"hwAddresses", Json::array({1, "x"})}});
    auto device = makeConfiguration().deviceConfig("dev1");
    EXPECT_EQ(device->name(), "");
    EXPECT_EQ(device->type(), DeviceType::Unknown);
    EXPECT_FALSE(device->isPaired());
    EXPECT_TRUE(device->hwAddresses().empty());

    defaults->set(DeviceConfiguration::configKey("dev1"), Json{{"name", "Phone"}, {"type", "phone"}});
    EXPECT_EQ(device->name(), "Phone");
    EXPECT_EQ(device->type(), DeviceType::Phone);
}

TEST_F(ConfigurationTest, PeerCertificateIsStoredReplacedAndCleared) {
    auto config = makeConfiguration();
    auto device = config.deviceConfig("my phone");
    EXPECT_FALSE(device->certificate());

    device->setCertificate(peerCertificate(0));
    EXPECT_EQ(device->certificateName(), "Orbilane Client (my%20phone)");
    EXPECT_EQ(device->certificate(), peerCertificate(0));
    EXPECT_EQ(config.deviceConfig("my phone")->certificate(), peerCertificate(0));

    device->setCertificate(peerCertificate(1));
    EXPECT_EQ(device->certificateName(), "Orbilane Client (my%20phone)");
    EXPECT_EQ(device->certificate(), peerCertificate(1));

    device->setCertificate(std::nullopt);
    EXPECT_EQ(device->certificateName(), "");
    EXPECT_FALSE(device->certificate());
    EXPECT_FALSE(CertificateUtils::certificate(*keychain, "Orbilane Client (my%20phone)"));
}

TEST_F(ConfigurationTest, RunCommandsRoundTripAndBadDataReadsEmpty) {
    auto config = makeConfiguration();
    EXPECT_TRUE(config.runCommands().empty());

    const std::vector<RunCommand> commands = {{"u1", "Lock", "loginctl lock-session"}, {"u2", "Say \"hi\"", "echo hi"}};
    config.setRunCommands(commands);
    EXPECT_EQ(config.runCommands(), commands);
    auto stored = Json::parse(defaults->string("runCommands").value());
    EXPECT_EQ(stored[0], (Json{{"uuid", "u1"}, {"name", "Lock"}, {"command", "loginctl lock-session"}}));

    testing::LogCapture log;
    const std::string tooDeep = std::string(100000, '[') + std::string(100000, ']');
    for (const Json& bad : {Json("not json"), Json(R"({"uuid":"u"})"), Json(R"([{"uuid":"u","name":"n"}])"),
                            Json(R"([{"uuid":1,"name":"n","command":"c"}])"), Json(7), Json(tooDeep)}) {
        defaults->set("runCommands", bad);
        EXPECT_TRUE(config.runCommands().empty()) << bad;
    }
    EXPECT_TRUE(log.contains("config", "Failed to decode run commands"));
}

TEST_F(ConfigurationTest, AStoredRunCommandListThatCannotBeReadIsKeptAsideBeforeANewOneIsStored) {
    auto config = makeConfiguration();
    testing::LogCapture log;
    // One damaged entry makes the whole list read as empty, so the user's commands would go
    // with the next save.
    const Json damaged = R"([{"uuid":"u1","name":"Lock","command":"loginctl lock-session"},{"uuid":"u2"}])";
    defaults->set("runCommands", damaged);
    EXPECT_TRUE(config.runCommands().empty());
    const std::vector<RunCommand> fresh = {{"u3", "Beep", "printf '\\a'"}};
    config.setRunCommands(fresh);
    EXPECT_EQ(config.runCommands(), fresh);
    EXPECT_EQ(defaults->object("runCommands.unreadable"), damaged);
    EXPECT_TRUE(log.contains("config", "runCommands.unreadable"));

    // A readable list is simply replaced; nothing more is kept.
    config.setRunCommands({});
    EXPECT_EQ(defaults->string("runCommands"), "[]");
    EXPECT_EQ(defaults->object("runCommands.unreadable"), damaged);
    EXPECT_FALSE(defaults->object("runCommands.unreadable.2"));

    // Another unreadable list later does not take the place of the first one.
    defaults->set("runCommands", Json(7));
    config.setRunCommands(fresh);
    EXPECT_EQ(defaults->object("runCommands.unreadable"), damaged);
    EXPECT_EQ(defaults->object("runCommands.unreadable.2"), Json(7));
    EXPECT_EQ(config.runCommands(), fresh);
}

TEST_F(ConfigurationTest, LaunchOnLoginFollowsTheLoginItem) {
    auto config = makeConfiguration();
    config.setLaunchOnLogin(true);
    EXPECT_TRUE(config.launchOnLogin());
    EXPECT_EQ(defaults->boolean("launchOnLogin"), true);
    config.setLaunchOnLogin(false);
    EXPECT_FALSE(config.launchOnLogin());
    EXPECT_EQ(defaults->boolean("launchOnLogin"), false);
    EXPECT_TRUE(notifications->requests.empty());
}

TEST_F(ConfigurationTest, RefusedLoginItemStoresFalseAndTellsTheUserEachAttempt) {
    auto config = makeConfiguration();
    loginItems->refuseRegistration = true;
    defaults->set("launchOnLogin", true);
    config.setLaunchOnLogin(true);
    config.setLaunchOnLogin(true);
    EXPECT_FALSE(config.launchOnLogin());
    EXPECT_EQ(defaults->boolean("launchOnLogin"), false);
    EXPECT_EQ(loginItems->settingsOpened, 2);
    ASSERT_EQ(notifications->requests.size(), 2u);
    const auto& notice = notifications->requests[0];
    EXPECT_EQ(notice.identifier, "LoginItemApproval");
    EXPECT_EQ(notice.title, "Launch on Login");
    EXPECT_EQ(notice.body, "Please enable Orbilane under Login Items manually");
    EXPECT_TRUE(notice.defaultSound);
    EXPECT_EQ(notice.interruptionLevel, InterruptionLevel::active);
}

TEST_F(ConfigurationTest, ServiceSettingsPerDeviceFallBackToDefault) {
    auto config = makeConfiguration();
    auto clipboard = config.serviceConfig("org.zentrovia.services.clipboard");
    EXPECT_EQ(clipboard->configKeyPrefix(), "org/zentrovia/services/clipboard/");
    EXPECT_TRUE(clipboard->isEnabledOrDefault("dev 1"));

    clipboard->setEnabled(false, std::nullopt);
    EXPECT_EQ(*defaults->object("org/zentrovia/services/clipboard/default"), (Json{{"isEnabled", false}}));
    EXPECT_FALSE(clipboard->isEnabledOrDefault("dev 1"));

    clipboard->setEnabled(true, "dev 1");
    EXPECT_EQ(*defaults->object("org/zentrovia/services/clipboard/dev%201"), (Json{{"isEnabled", true}}));
    EXPECT_TRUE(clipboard->isEnabledOrDefault("dev 1"));
    EXPECT_FALSE(clipboard->isEnabledOrDefault("dev2"));

    clipboard->setEnabled(std::nullopt, "dev 1");
    EXPECT_EQ(*defaults->object("org/zentrovia/services/clipboard/dev%201"), Json::object());
    EXPECT_FALSE(clipboard->isEnabledOrDefault("dev 1"));
}

TEST_F(ConfigurationTest, HostIdentityIsCreatedOnceAndReused) {
    auto config = makeConfiguration();
    auto identity = config.hostCertificate();
    ASSERT_TRUE(identity);
    auto again = config.deviceConfig("dev1")->hostCertificate();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->certificate, identity->certificate);
    auto found = CertificateUtils::findValidIdentity(*keychain, "Orbilane Host");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->certificate, identity->certificate);
}

TEST_F(ConfigurationTest, ConcurrentFirstCallsYieldOneIdentity) {
    auto config = makeConfiguration();
    constexpr int threads = 6;
    std::vector<std::optional<Identity>> results(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] { results[i] = config.hostCertificate(); });
    }
    for (auto& worker : workers) worker.join();
    for (const auto& result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->certificate, results[0]->certificate);
    }
    EXPECT_EQ(CertificateUtils::findValidIdentity(*keychain, "Orbilane Host")->certificate, results[0]->certificate);
}

TEST_F(ConfigurationTest, HostIdentityNeedsItsLabel) {
    auto config = makeConfiguration();
    defaults->remove("hostCertificateName");
    testing::LogCapture log;
    EXPECT_FALSE(config.hostCertificate());
    EXPECT_TRUE(log.contains("config", "Failed to get host certificate name"));
    EXPECT_FALSE(defaults->string("hostCertificateName"));
}

TEST(ConfigurationFileTest, SettingsSurviveAReloadFromDisk) {
    const auto home = std::filesystem::path(std::getenv("ORBILANE_HOME"));
    const auto file = home / "config-reload-test.json";
    auto keychain = std::make_shared<FileKeychain>(home / "keychain-reload-test");
    std::string hostId;
    std::optional<Identity> identity;
    {
        Configuration config(std::make_shared<UserDefaults>(file), {keychain, nullptr, nullptr});
        hostId = config.hostDeviceId();
        identity = config.hostCertificate();
        auto device = config.deviceConfig("peer");
        device->setName("Phone");
        device->setType(DeviceType::Phone);
        device->setIsPaired(true);
        device->addHwAddress("a:b:c:d:e:f");
        config.setRunCommands({{"u", "n", "c"}});
    }
    Configuration reloaded(std::make_shared<UserDefaults>(file), {std::make_shared<FileKeychain>(home / "keychain-reload-test"), nullptr, nullptr});
    EXPECT_EQ(reloaded.hostDeviceId(), hostId);
    auto device = reloaded.deviceConfig("peer");
    EXPECT_EQ(device->name(), "Phone");
    EXPECT_EQ(device->type(), DeviceType::Phone);
    EXPECT_TRUE(device->isPaired());
    EXPECT_EQ(device->hwAddresses(), std::vector<std::string>{"a:b:c:d:e:f"});
    EXPECT_EQ(reloaded.runCommands().size(), 1u);
    ASSERT_TRUE(identity);
    auto identityAgain = reloaded.hostCertificate();
    ASSERT_TRUE(identityAgain);
    EXPECT_EQ(identityAgain->certificate, identity->certificate);
}

}  // namespace
}  // namespace orbilane
