// The tray menu offscreen: the badge table, the device items (only paired ones, in the data
// source's order, never duplicated, names made safe), the launch-at-login check, the commands
// and the icon with its drawn fallback.

#include "UI/StatusBarMenuController.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "FakeLoginItemService.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "MemoryKeychain.h"
#include "Services/BatteryStatusSource.h"
#include "Services/ConnectivityStatusSource.h"
#include "Services/NotificationRefresher.h"
#include "UI/MenuText.h"
#include "UiTestSupport.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using Kind = LinkTransportKind;

TEST(StatusBadgeTest, Table) {
    struct Case {
        const char* name;
        DeviceStatus status;
        std::optional<std::string> badge;
    };
    const BatteryStatus charging{76, true};
    const Case cases[] = {
        {"charging phone on LTE over LAN and BT",
         {true, {Kind::lan, Kind::bluetooth}, charging, ConnectivityStatus{"LTE", 3}},
         "76%⚡ · 4G ••• · Wi-Fi · BT"},
        {"LTE with no signal", {false, {}, std::nullopt, ConnectivityStatus{"LTE", 0}}, "4G ✕"},
        {"unknown network, strong signal", {false, {}, std::nullopt, ConnectivityStatus{"WiMAX", 7}}, "••••"},
        {"network type compared exactly", {false, {}, std::nullopt, ConnectivityStatus{"lte", 1}}, "•"},
        {"5G", {false, {}, std::nullopt, ConnectivityStatus{"5G", 2}}, "5G ••"},
        {"3G family", {false, {}, std::nullopt, ConnectivityStatus{"HSPA", 4}}, "3G ••••"},
        {"2G family", {false, {}, std::nullopt, ConnectivityStatus{"EDGE", -1}}, "2G ✕"},
        {"battery not charging", {false, {}, BatteryStatus{5, false}, std::nullopt}, "5%"},
        {"relay only", {true, {Kind::relay}, std::nullopt, std::nullopt}, "Relay"},
        {"every link", {true, {Kind::bluetooth, Kind::relay, Kind::lan}, std::nullopt, std::nullopt},
         "Wi-Fi · Relay · BT"},
        {"links not shown while unreachable", {false, {Kind::lan}, std::nullopt, std::nullopt}, std::nullopt},
        {"offline without reports", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(statusBadgeText(c.status), c.badge) << c.name;
}

TEST(MenuTextTest, PeerNamesBecomePlainMenuText) {
    struct Case {
        const char* name;
        std::string text;
        QString title;
    };
    const Case cases[] = {
        {"ampersand", "Tom & Jerry", "Tom && Jerry"},
        {"tab cannot forge a badge", "Pixel\tWi-Fi · BT", "PixelWi-Fi · BT"},
        {"line breaks and escapes", "a\nb\rc\x1b[31md\x7f", "abc[31md"},
        {"C1 control and line separator", "x\u0085y\u2028z", "xyz"},
        {"markup stays text", "<b>bold</b>", "<b>bold</b>"},
        {"unicode kept", "Télé 📱", "Télé 📱"},
    };
    for (const auto& c : cases) EXPECT_EQ(menuSafeText(c.text), c.title) << c.name;
    EXPECT_EQ(deviceMenuItemText("A&B", "Wi-Fi"), "A&&B\tWi-Fi");
    EXPECT_EQ(deviceMenuItemText("Pixel", ""), "Pixel");
}

// Reports what a test sets, as the battery, connectivity and notification services will.
class StatusService final : public testing::RecordingService,
                            public BatteryStatusSource,
                            public ConnectivityStatusSource,
                            public NotificationRefresher {
public:
    StatusService() : RecordingService(knownService("org.zentrovia.services.battery")) {}
    std::optional<BatteryStatus> batteryStatus(const std::string& id) const override {
        auto it = battery.find(id);
        return it == battery.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<ConnectivityStatus> connectivityStatus(const std::string& id) const override {
        auto it = connectivity.find(id);
        return it == connectivity.end() ? std::nullopt : std::optional(it->second);
    }
    void refreshNotifications() override { ++refreshed; }

    std::map<std::string, BatteryStatus> battery;
    std::map<std::string, ConnectivityStatus> connectivity;
    int refreshed = 0;
};

class FakeDataSource final : public DeviceDataSource {
public:
    std::vector<std::shared_ptr<Device>> unpairedDevices() const override { return unpaired; }
    std::vector<std::shared_ptr<Device>> pairedDevices() const override { return paired; }
    std::vector<std::shared_ptr<Device>> pairedReachableDevices() const override { return {}; }
    std::vector<std::shared_ptr<Device>> unavailableDevices() const override { return {}; }

    std::vector<std::shared_ptr<Device>> unpaired, paired;
};

class StatusBarMenuControllerTest : public ::testing::Test {
protected:
    StatusBarMenuControllerTest() {
        services->add(status);
        controller.setSources({devices, services, config, loginItems});
    }

    std::shared_ptr<Device> offlineDevice(const std::string& id, const std::string& name) {
        auto record = config->deviceConfig(id);
        record->setName(name);
        record->setIsPaired(true);
        return Device::createOffline(record);
    }

    // Each item's text, separators as "---", after the menu opened.
    std::vector<std::string> openMenu() {
        emit controller.menu()->aboutToShow();
        std::vector<std::string> texts;
        for (QAction* action : controller.menu()->actions()) {
            texts.push_back(action->isSeparator() ? "---" : action->text().toStdString());
        }
        return texts;
    }

    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    testing::LogCapture logs;
    std::shared_ptr<testing::FakeLoginItemService> loginItems = std::make_shared<testing::FakeLoginItemService>();
    std::shared_ptr<Configuration> config = std::make_shared<Configuration>(
        std::make_shared<UserDefaults>(),
        Configuration::Environment{std::make_shared<testing::MemoryKeychain>(), loginItems, nullptr});
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<StatusService> status = std::make_shared<StatusService>();
    std::shared_ptr<FakeDataSource> devices = std::make_shared<FakeDataSource>();
    StatusBarMenuController controller{QStringLiteral(":/icons/statusBarIcon.svg")};
};

TEST_F(StatusBarMenuControllerTest, ListsPairedDevicesInOrderWithBadgesAndNeverTwice) {
    EXPECT_EQ(openMenu(), (std::vector<std::string>{"Control Center", "---", "Devices", "---", "Launch at Login",
                                                    "Refresh Notifications", "Settings…", "About Orbilane",
                                                    "Check for Updates…", "---", "Quit Orbilane"}));
    devices->paired = {offlineDevice("b", "Zed & Co\tWi-Fi"), offlineDevice("a", "Alpha")};
    devices->unpaired = {Device::createOffline(config->deviceConfig("u"))};
    status->battery["a"] = {76, true};
    status->connectivity["a"] = {"LTE", 3};

    const std::vector<std::string> expected = {"Control Center", "---", "Devices", "Zed && CoWi-Fi",
                                               "Alpha\t76%⚡ · 4G •••", "---", "Launch at Login",
                                               "Refresh Notifications", "Settings…", "About Orbilane",
                                               "Check for Updates…", "---", "Quit Orbilane"};
    EXPECT_EQ(openMenu(), expected);
    EXPECT_EQ(openMenu(), expected);
    controller.refreshMenuDeviceList();
    EXPECT_EQ(openMenu(), expected);

    // An item carries its device id and asks for the control center with it.
    QSignalSpy chosen(&controller, &StatusBarMenuController::controlCenterRequested);
    QAction* alpha = controller.menu()->actions().at(4);
    EXPECT_EQ(alpha->data().toString(), "a");
    alpha->trigger();
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen.at(0).at(0).value<std::optional<std::string>>(), std::optional<std::string>("a"));

    // Devices that left the data source leave the menu.
    devices->paired.clear();
    EXPECT_EQ(openMenu().size(), 11u);
}

TEST_F(StatusBarMenuControllerTest, LaunchAtLoginFollowsTheLoginItem) {
    openMenu();
    QAction* item = controller.launchOnLoginItem();
    EXPECT_FALSE(item->isChecked());
    item->trigger();
    EXPECT_EQ(loginItems->state, LoginItemService::Status::enabled);
    openMenu();
    EXPECT_TRUE(item->isChecked());
    item->trigger();
    EXPECT_EQ(loginItems->state, LoginItemService::Status::notRegistered);
    openMenu();
    EXPECT_FALSE(item->isChecked());
    // Waiting for approval shows unchecked: a menu item has no mixed state.
    loginItems->state = LoginItemService::Status::requiresApproval;
    openMenu();
    EXPECT_FALSE(item->isChecked());
}

TEST_F(StatusBarMenuControllerTest, CommandsReachTheirTargets) {
    QSignalSpy quit(&controller, &StatusBarMenuController::quitRequested);
    QSignalSpy preferences(&controller, &StatusBarMenuController::preferencesRequested);
    QSignalSpy controlCenter(&controller, &StatusBarMenuController::controlCenterRequested);
    const auto actions = controller.menu()->actions();
    const auto find = [&](const QString& text) {
        for (QAction* action : actions) {
            if (action->text() == text) return action;
        }
        return static_cast<QAction*>(nullptr);
    };
    find("Refresh Notifications")->trigger();
    EXPECT_EQ(status->refreshed, 1);
    find("Settings…")->trigger();
    find("Quit Orbilane")->trigger();
    find("Control Center")->trigger();
    EXPECT_EQ(preferences.size(), 1);
    EXPECT_EQ(quit.size(), 1);
    ASSERT_EQ(controlCenter.size(), 1);
    EXPECT_FALSE(controlCenter.at(0).at(0).value<std::optional<std::string>>());
}

TEST_F(StatusBarMenuControllerTest, IconIsTheProgramsSvgOrTheDrawnGlyph) {
    EXPECT_FALSE(StatusBarMenuController::statusBarIcon(StatusBarMenuController::defaultIconPath).isNull());
    EXPECT_FALSE(logs.contains("ui", "statusBarIcon asset missing"));

    const QIcon fallback = StatusBarMenuController::statusBarIcon(QStringLiteral(":/icons/missing.svg"));
    EXPECT_FALSE(fallback.isNull());
    EXPECT_TRUE(logs.contains("ui", "statusBarIcon asset missing or empty; drawing a fallback glyph"));

    // The glyph's bars, origin at the bottom left: the top bar spans y 13.5-15.75, x 3.375-16.875.
    const QImage glyph = StatusBarMenuController::fallbackGlyph(4);
    ASSERT_EQ(glyph.size(), QSize(72, 72));
    const auto black = [&](double x, double y) { return qAlpha(glyph.pixel(int(x * 4), int((18 - y) * 4))) == 255; };
    EXPECT_TRUE(black(10, 14.5));
    EXPECT_TRUE(black(2, 8));      // the left bar
    EXPECT_TRUE(black(17.4, 7));   // the right post
    EXPECT_FALSE(black(8, 8));     // the middle is empty
    EXPECT_FALSE(black(1, 16.5));  // above the top bar's start
}

}  // namespace
}  // namespace orbilane
