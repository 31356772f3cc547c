// The run-command service on fake links and a recording launcher: the lists both ways, set-up,
// requests by key (only stored uuids, only for paired devices), the command menu and saving.
// ProcessLauncherTest runs real children.

#include "Services/RunCommand/RunCommandService.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "LogCapture.h"
#include "RecordingProcessLauncher.h"
#include "Services/RunCommand/RunCommandPacket.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orbilane {
namespace {

const std::set<std::string> runCommandTypes{"kdeconnect.runcommand", "kdeconnect.runcommand.request"};

struct RunCommandServiceTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::shared_ptr<testing::RecordingProcessLauncher> launcher = std::make_shared<testing::RecordingProcessLauncher>();
    std::shared_ptr<RunCommandService> service = RunCommandService::create({host, launcher, nullptr});
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> provider = ConnectionProvider::create(host);
    std::map<std::string, std::shared_ptr<testing::FakeLink>> links;
    testing::LogCapture log;

    RunCommandServiceTest() {
        services->add(service);
        services->setConfiguration(host);
    }
    ~RunCommandServiceTest() override { provider->dispose(); }

    static testing::Peer phone(std::set<std::string> incoming = runCommandTypes) {
        testing::Peer peer;
        peer.incoming = std::move(incoming);
        peer.outgoing = runCommandTypes;
        return peer;
    }
    std::shared_ptr<Device> connect(const testing::Peer& peer, bool paired = true) {
        testing::storePeer(*host, peer.id(), peer.certificate(), paired);
        auto link = testing::FakeLink::open(host, peer.identity(), Connection::TransportKind::lan, peer.certificate());
        links[peer.id()] = link;
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*provider, link);
        queue->runPending();
        return manager->device(peer.id());
    }
    // What went to the device since the last call, as (type, body).
    std::vector<std::pair<std::string, Json>> sent(const std::shared_ptr<Device>& device) {
        auto& link = *links.at(device->id());
        std::vector<std::pair<std::string, Json>> result;
        for (const auto& entry : link.sent) result.emplace_back(entry.packet.type, entry.packet.body);
        link.sent.clear();
        return result;
    }
    static Json listOf(const std::pair<std::string, Json>& packet) {
        EXPECT_EQ(packet.first, "kdeconnect.runcommand");
        return Json::parse(packet.second.at("commandList").get<std::string>());
    }
    void receive(const std::shared_ptr<Device>& device, const std::string& type, Json body) {
        device->connectionDidReadPacket(links.at(device->id()), DataPacket(type, std::move(body)));
        queue->runPending();
    }
    std::vector<std::string> menuTitles(const std::shared_ptr<Device>& device) {
        std::vector<std::string> titles;
        for (const auto& item : service->createRunCommandMenu(device->id()).items) {
            titles.push_back(item.title + (item.enabled ? "" : " (disabled)"));
        }
        return titles;
    }
};

const Json requestList = {{"requestCommandList", true}};

TEST_F(RunCommandServiceTest, SetUpAsksForTheDevicesListThenSendsOursOncePerCapability) {
    auto both = connect(phone());
    auto packets = sent(both);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], (std::pair<std::string, Json>{"kdeconnect.runcommand.request", requestList}));
    EXPECT_EQ(packets[1], (std::pair<std::string, Json>{"kdeconnect.runcommand", {{"commandList", "{}"}}}))
        << "an empty list is exactly {}";
    service->setup(both);
    EXPECT_TRUE(sent(both).empty()) << "a second set-up sends nothing";
    EXPECT_EQ(service->devices().size(), 1u);
    ASSERT_EQ(service->actions(both).size(), 1u);
    EXPECT_EQ(service->actions(both)[0].id, 1);
    EXPECT_EQ(service->actions(both)[0].title, "Run Command");
    EXPECT_EQ(service->actions(both)[0].description, "Run a command on the remote device");

    // A device that takes only lists gets ours alone and is offered no action.
    auto listOnly = connect(phone({"kdeconnect.runcommand"}));
    packets = sent(listOnly);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(listOf(packets[0]), Json::object());
    EXPECT_TRUE(service->actions(listOnly).empty());
}

TEST_F(RunCommandServiceTest, OurListGoesOutWithTheLaterOfTwoEqualKeysAndRunsTheEarlier) {
    host->setRunCommands({{"K1", "First", "echo first"}, {"K2", "Lock", "loginctl lock-session"},
                          {"K1", "Second", "echo second"}});
    auto device = connect(phone());
    const auto packets = sent(device);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(listOf(packets[1]), (Json{{"K1", {{"name", "Second"}, {"command", "echo second"}}},
                                        {"K2", {{"name", "Lock"}, {"command", "loginctl lock-session"}}}}));
    receive(device, "kdeconnect.runcommand.request", {{"key", "K1"}});
    EXPECT_EQ(launcher->launched, std::vector<std::string>{"echo first"});
}

TEST_F(RunCommandServiceTest, RequestsRunOnlyStoredCommandsByTheirExactKey) {
    host->setRunCommands({{"K1", "Touch", "touch /tmp/orbilane-made"}});
    auto device = connect(phone());
    sent(device);
    struct Case {
        const char* what;
        Json body;
        std::vector<std::string> launched;
        bool listSent;
    };
    const std::vector<Case> cases = {
        {"a stored key", {{"key", "K1"}}, {"touch /tmp/orbilane-made"}, false},
        {"a key and a list request: only runs", {{"key", "K1"}, {"requestCommandList", true}},
         {"touch /tmp/orbilane-made"}, false},
        {"an unknown key", {{"key", "K2"}}, {}, false},
        {"a key of another case", {{"key", "k1"}}, {}, false},
        {"shell text as key", {{"key", "K1; touch /tmp/x"}}, {}, false},
        {"shell text as key", {{"key", "$(touch /tmp/x)"}}, {}, false},
        {"a command of its own", {{"command", "touch /tmp/x"}}, {}, false},
        {"a command beside the key", {{"key", "K1"}, {"command", "touch /tmp/x"}}, {"touch /tmp/orbilane-made"},
         false},
        {"a key that is not text", {{"key", 1}}, {}, false},
        {"a key that is null", {{"key", nullptr}}, {}, false},
        {"a list request", requestList, {}, true},
        {"a list request that is not the Boolean true", {{"requestCommandList", 1}}, {}, false},
        {"a list request that is false", {{"requestCommandList", false}}, {}, false},
        {"an empty request", Json::object(), {}, false},
    };
    for (const auto& c : cases) {
        launcher->launched.clear();
        receive(device, "kdeconnect.runcommand.request", c.body);
        EXPECT_EQ(launcher->launched, c.launched) << c.what;
        const auto packets = sent(device);
        EXPECT_EQ(packets.size(), c.listSent ? 1u : 0u) << c.what;
        if (c.listSent && !packets.empty()) {
            EXPECT_EQ(listOf(packets[0]),
                      (Json{{"K1", {{"name", "Touch"}, {"command", "touch /tmp/orbilane-made"}}}}));
        }
    }
    EXPECT_TRUE(log.contains("services", "Command with key K2 not found"));
}

TEST_F(RunCommandServiceTest, NothingRunsForAnUnpairedDeviceOrPastTheLaunchersBound) {
    host->setRunCommands({{"K1", "Touch", "touch /tmp/orbilane-made"}});
    auto stranger = connect(phone(), false);
    ASSERT_EQ(stranger->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_TRUE(service->handleDataPacket(DataPacket("kdeconnect.runcommand.request", {{"key", "K1"}}), stranger,
                                          nullptr));
    EXPECT_TRUE(launcher->launched.empty());

    auto device = connect(phone());
    launcher->refuseWith = ProcessLaunchError{ProcessLaunchError::Kind::tooManyRunning,
                                              "32 commands are still running"};
    receive(device, "kdeconnect.runcommand.request", {{"key", "K1"}});
    EXPECT_TRUE(launcher->launched.empty());
    EXPECT_TRUE(log.contains("services", "Error executing command: 32 commands are still running"));
}

TEST_F(RunCommandServiceTest, AStoredListThatCannotBeReadSendsAnEmptyListAndRunsNothing) {
    host->userDefaults()->set("runCommands", R"([{"uuid":"K1","name":"Touch"}])");
    auto device = connect(phone());
    const auto packets = sent(device);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(listOf(packets[1]), Json::object());
    receive(device, "kdeconnect.runcommand.request", {{"key", "K1"}});
    EXPECT_TRUE(launcher->launched.empty());
    EXPECT_TRUE(log.contains("services", "Command with key K1 not found"));
}

TEST_F(RunCommandServiceTest, AValidListReplacesTheDevicesListAndAnythingElseKeepsIt) {
    auto device = connect(phone());
    const Json valid = {{"a1", {{"name", "Lock"}, {"command", "lock"}, {"extra", "kept"}}},
                        {"a2", {{"name", "Mute"}, {"command", "mute"}}}};
    receive(device, "kdeconnect.runcommand", {{"commandList", valid.dump()}});
    EXPECT_EQ(service->remoteCommandList(device->id()), valid);

    struct Case {
        const char* what;
        Json body;
        bool logged;
    };
    const std::string tooDeep = std::string(100000, '[') + std::string(100000, ']');
    for (const auto& c : std::vector<Case>{
             {"no list", Json::object(), false},
             {"a list that is not text", {{"commandList", Json::object()}}, false},
             {"an inner value that is not text", {{"commandList", R"({"b":{"name":"X","command":5}})"}}, false},
             {"an entry that is not an object", {{"commandList", R"({"b":"X"})"}}, false},
             {"an array", {{"commandList", R"([{"name":"X"}])"}}, false},
             {"text that is not JSON", {{"commandList", "{nope"}}, true},
             {"a JSON string", {{"commandList", R"("text")"}}, true},
             {"nesting too deep", {{"commandList", tooDeep}}, true},
         }) {
        log.clear();
        receive(device, "kdeconnect.runcommand", c.body);
        EXPECT_EQ(service->remoteCommandList(device->id()), valid) << c.what;
        EXPECT_EQ(log.contains("services", "Error handling run command packet"), c.logged) << c.what;
    }
    EXPECT_TRUE(sent(device).size() == 2u) << "received lists are not answered";

    receive(device, "kdeconnect.runcommand", {{"commandList", "{}"}});
    EXPECT_EQ(service->remoteCommandList(device->id()), Json::object());
    EXPECT_FALSE(service->handleDataPacket(DataPacket("kdeconnect.ping", Json::object()), device, nullptr));
}

TEST_F(RunCommandServiceTest, TheDevicesMenuListsItsNamedCommandsAndAChoiceAsksItToRunOne) {
    auto device = connect(phone());
    sent(device);
    EXPECT_EQ(menuTitles(device), std::vector<std::string>{"No commands configured (disabled)"})
        << "a device that never sent a list";
    EXPECT_EQ(service->createRunCommandMenu(device->id()).title, "Run Commands");

    receive(device, "kdeconnect.runcommand",
            {{"commandList", R"({"k2":{"name":"Mute","command":"m"},"k1":{"name":"Lock","command":"l"},)"
                             R"("k3":{"command":"nameless"},"k4":{}})"}});
    const auto menu = service->createRunCommandMenu(device->id());
    ASSERT_EQ(menu.items.size(), 2u);
    EXPECT_EQ(menu.items[0], (RunCommandMenuItem{"Lock", true, "k1", device->id()}));
    EXPECT_EQ(menu.items[1], (RunCommandMenuItem{"Mute", true, "k2", device->id()}));
    EXPECT_EQ(service->remoteCommands(device->id()).size(), 2u);

    service->runCommandMenuItemClicked(menu.items[1]);
    EXPECT_EQ(sent(device), (std::vector<std::pair<std::string, Json>>{{"kdeconnect.runcommand.request", {{"key", "k2"}}}}));
    service->runCommandMenuItemClicked({"No commands configured", false, "", device->id()});
    service->runCommandMenuItemClicked({"Gone", true, "k9", "no-such-device"});
    EXPECT_TRUE(sent(device).empty());

    receive(device, "kdeconnect.runcommand", {{"commandList", R"({"k3":{"command":"nameless"}})"}});
    EXPECT_TRUE(menuTitles(device).empty()) << "every entry skipped: an empty menu";
    receive(device, "kdeconnect.runcommand", {{"commandList", "{}"}});
    EXPECT_EQ(menuTitles(device), std::vector<std::string>{"No commands configured (disabled)"});

    receive(device, "kdeconnect.runcommand", {{"commandList", R"({"k1":{"name":"Lock","command":"l"}})"}});
    service->cleanup(device);
    EXPECT_EQ(menuTitles(device), std::vector<std::string>{"No commands configured (disabled)"});
    EXPECT_TRUE(service->devices().empty());
}

TEST_F(RunCommandServiceTest, SavingStoresAndSendsTheListToSetUpDevicesThatTakeIt) {
    auto both = connect(phone());
    auto requestsOnly = connect(phone({"kdeconnect.runcommand.request"}));
    sent(both);
    sent(requestsOnly);
    const std::vector<RunCommand> commands = {{"K1", " Spaced ", " echo hi "}};
    service->saveLocalCommands(commands);
    EXPECT_EQ(host->runCommands(), commands);
    EXPECT_EQ(service->getLocalCommands(), commands);
    const auto packets = sent(both);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(listOf(packets[0]), (Json{{"K1", {{"name", " Spaced "}, {"command", " echo hi "}}}}));
    EXPECT_TRUE(sent(requestsOnly).empty());

    service->cleanup(both);
    service->saveLocalCommands({});
    EXPECT_TRUE(sent(both).empty()) << "a device that went is no longer sent to";
}

TEST(RunCommandPacketTest, ReadersRefuseOtherTypes) {
    const DataPacket ping("kdeconnect.ping", {{"key", "K"}, {"commandList", "{}"}});
    EXPECT_EQ(RunCommandPacket::getCommandList(ping).error(), RunCommandError::wrongType);
    EXPECT_EQ(RunCommandPacket::getRequestKey(ping).error(), RunCommandError::wrongType);
    EXPECT_EQ(RunCommandPacket::isRequestingCommandList(ping).error(), RunCommandError::wrongType);
    // Text that cannot be written goes out as an empty list.
    EXPECT_EQ(RunCommandPacket::commandListPacket(Json{{"k", {{"name", "\xff"}}}}).body,
              (Json{{"commandList", "{}"}}));
}

}  // namespace
}  // namespace orbilane
