// The device menu of service actions: grouped items with a separator after each group, the
// run-command submenu, nothing for an unpaired device, and items that do nothing once their
// device is no longer paired.

#include "UI/DeviceMenu.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "ManualMainQueue.h"
#include "Services/RunCommandMenuSource.h"
#include "UI/ServiceActionMenuItem.h"
#include "UiTestSupport.h"

#include <QAction>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using testing::FakeLink;

// The run-command service as the device menu sees it: its one action and the device's commands.
class RunCommands final : public testing::RecordingService, public RunCommandMenuSource {
public:
    RunCommands() : RecordingService(knownService(DeviceMenu::runCommandServiceId)) {}
    std::vector<PeerRunCommand> remoteCommands(const std::string&) const override { return commands; }
    void runRemoteCommand(const std::string& deviceId, const std::string& key) override {
        ran.push_back(deviceId + ":" + key);
    }
    std::vector<PeerRunCommand> commands;
    std::vector<std::string> ran;
};

// A service offering actions in two groups.
class Grouped final : public testing::RecordingService {
public:
    Grouped() : RecordingService(knownService("org.zentrovia.services.mpris")) {}
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override {
        auto self = weakSelf.lock();
        return {{1, "media", "Play & Pause", "", self, device},
                {2, "default", "Find", "", self, device},
                {3, "media", "Next\tTrack", "", self, device}};
    }
};

std::vector<std::string> texts(const QMenu& menu) {
    std::vector<std::string> result;
    for (QAction* action : menu.actions()) {
        result.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    }
    return result;
}

class DeviceMenuTest : public ::testing::Test {
protected:
    DeviceMenuTest() {
        runCommands->weakSelf = runCommands;
        grouped->weakSelf = grouped;
        services->add(grouped);
        services->add(runCommands);
        services->setConfiguration(host);
        peer.name = "Pixel & Co";
        peer.incoming = {"kdeconnect.mpris.request", "kdeconnect.runcommand.request", "kdeconnect.runcommand"};
    }
    void TearDown() override { lanProvider->dispose(); }

    std::shared_ptr<Device> connect(bool paired) {
        if (paired) testing::storePeer(*host, peer.id(), peer.certificate());
        link = FakeLink::open(host, peer.identity(), Connection::TransportKind::lan, peer.certificate());
        manager->connectionProviderDidCreateConnection(*lanProvider, link);
        queue->runPending();
        return manager->device(peer.id());
    }

    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> lanProvider = ConnectionProvider::create(host);
    std::shared_ptr<RunCommands> runCommands = std::make_shared<RunCommands>();
    std::shared_ptr<Grouped> grouped = std::make_shared<Grouped>();
    testing::Peer peer;
    std::shared_ptr<FakeLink> link;
};

TEST_F(DeviceMenuTest, UnpairedDeviceGetsAnEmptyMenuWithItsName) {
    auto device = connect(false);
    ASSERT_TRUE(device);
    runCommands->offeredActions = {1};
    DeviceMenu menu(device);
    EXPECT_EQ(menu.title(), "Pixel && Co");
    EXPECT_TRUE(menu.actions().isEmpty());
}

TEST_F(DeviceMenuTest, GroupsActionsAndMakesTheRunCommandSubmenu) {
    auto device = connect(true);
    ASSERT_TRUE(device && device->pairingStatus() == PairingStatus::Paired);
    runCommands->offeredActions = {1};
    runCommands->commands = {{"k1", "Lock <screen>"}, {"k2", "Say &hi"}};
    DeviceMenu menu(device);
    // Groups in the order they first appear; titles made safe like peer text.
    EXPECT_EQ(texts(menu), (std::vector<std::string>{"Play && Pause", "NextTrack", "---", "Find", "RunCommandService",
                                                     "---"}));
    QAction* run = menu.actions().at(4);
    ASSERT_TRUE(run->menu());
    EXPECT_EQ(texts(*run->menu()), (std::vector<std::string>{"Lock <screen>", "Say &&hi"}));
    run->menu()->actions().at(1)->trigger();
    EXPECT_EQ(runCommands->ran, std::vector<std::string>{peer.id() + ":k2"});

    // Without commands the submenu says so.
    runCommands->commands.clear();
    DeviceMenu empty(device);
    EXPECT_EQ(texts(*empty.actions().at(4)->menu()), std::vector<std::string>{"No commands configured"});
}

TEST_F(DeviceMenuTest, ItemsActOnlyWhileTheirDeviceIsPaired) {
    auto device = connect(true);
    ASSERT_TRUE(device);
    DeviceMenu menu(device);
    auto* find = dynamic_cast<ServiceActionMenuItem*>(menu.actions().at(3));
    ASSERT_TRUE(find);
    EXPECT_EQ(find->serviceAction().id, 2);
    find->trigger();
    EXPECT_EQ(grouped->count("perform:2:" + peer.id()), 1);

    device->unpair();
    queue->runPending();
    ASSERT_NE(device->pairingStatus(), PairingStatus::Paired);
    find->trigger();
    EXPECT_EQ(grouped->count("perform:2:" + peer.id()), 1);
}

}  // namespace
}  // namespace orbilane
