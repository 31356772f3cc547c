// The control center's model and window controller: the device list and its selection, the
// action panel's life, the browser page, the per-device service switches, the window's size,
// input capture, activation and saved geometry.

#include "ControlCenterWorld.h"
#include "Core/Lan/ConnectionProvider.h"
#include "LogCapture.h"
#include "Platform/NotificationCenter.h"
#include "Services/RemoteInput/MacToRemoteInputService.h"
#include "UI/ControlCenter/ControlCenterWindowController.h"

#include <QSignalSpy>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orbilane {
namespace {

using namespace testing;
using Panel = ControlCenterViewModel::ActionPanel;
using PanelKind = Panel::Kind;
using Page = ControlCenterViewModel::BrowserPage;

class ControlCenterViewModelTest : public ::testing::Test {
protected:
    DeviceWorld world;
    std::shared_ptr<HandFilledDataSource> source = std::make_shared<HandFilledDataSource>();

    std::shared_ptr<Device> offline(const std::string& name) {
        return Device::createOffline(world.host->deviceConfig(world.remembered(name)));
    }
    std::unique_ptr<ControlCenterViewModel> model() {
        return std::make_unique<ControlCenterViewModel>(source, world.manager, world.services);
    }
};

TEST_F(ControlCenterViewModelTest, RefreshListsTheFourGroupsInOrderOnceEachAndRepairsTheSelection) {
    auto reachable = world.live("Reachable", true);
    auto away = offline("Away");
    auto unpaired = world.live("Unpaired", false);
    auto gone = offline("Gone");
    // The reachable device is in the paired list too, and ids repeat across groups.
    source->pairedReachable = {reachable};
    source->paired = {reachable, away};
    source->unpaired = {unpaired, reachable};
    source->unavailable = {gone, away};
    auto m = model();
    EXPECT_EQ(ids(m->devices()), (std::vector<std::string>{reachable->id(), away->id(), unpaired->id(), gone->id()}));
    EXPECT_EQ(m->selectedDeviceId(), reachable->id());

    // A selection still listed stays, also as a new object of the same id.
    m->setSelectedDeviceId(gone->id());
    m->setActionPanel(Panel{gone->id(), PanelKind::display});
    source->unavailable = {offline("Gone again"), Device::createOffline(world.host->deviceConfig(gone->id()))};
    QSignalSpy selection(m.get(), &ControlCenterViewModel::selectedDeviceIdChanged);
    m->refresh();
    EXPECT_EQ(m->selectedDeviceId(), gone->id());
    EXPECT_EQ(selection.size(), 0);
    EXPECT_TRUE(m->actionPanel());

    // A vanished selection falls back to the first device; its panel closes.
    source->unavailable.clear();
    m->refresh();
    EXPECT_EQ(m->selectedDeviceId(), reachable->id());
    EXPECT_FALSE(m->actionPanel());

    // Nothing listed: no selection.
    *source = HandFilledDataSource{};
    m->refresh();
    EXPECT_TRUE(m->devices().empty());
    EXPECT_FALSE(m->selectedDeviceId());
}

TEST_F(ControlCenterViewModelTest, APanelLivesOnlyWhileItsDeviceStaysSelected) {
    auto a = world.live("A", true);
    auto b = world.live("B", true);
    source->pairedReachable = {a, b};
    auto m = model();
    QSignalSpy panels(m.get(), &ControlCenterViewModel::actionPanelChanged);
    m->setActionPanel(Panel{a->id(), PanelKind::send});
    m->setSelectedDeviceId(a->id());
    EXPECT_EQ(m->actionPanel(), (Panel{a->id(), PanelKind::send}));
    m->setSelectedDeviceId(b->id());
    EXPECT_FALSE(m->actionPanel());
    m->setActionPanel(Panel{b->id(), PanelKind::control});
    m->setSelectedDeviceId(std::nullopt);
    EXPECT_FALSE(m->actionPanel());
    EXPECT_EQ(panels.size(), 4);
}

TEST_F(ControlCenterViewModelTest, WithoutItsDataSourceRefreshChangesNothing) {
    source->pairedReachable = {world.live("A", true)};
    auto m = model();
    const auto stamp = m->lastRefreshed();
    source.reset();
    world.queue->advance(std::chrono::seconds(5));
    QSignalSpy changes(m.get(), &ControlCenterViewModel::changed);
    m->refresh();
    EXPECT_EQ(m->devices().size(), 1u);
    EXPECT_EQ(m->lastRefreshed(), stamp);
    EXPECT_EQ(changes.size(), 0);
}

TEST_F(ControlCenterViewModelTest, ClosingTheBrowserCancelsOnlyAConnectingPage) {
    auto m = model();
    int cancelled = 0;
    m->setBrowser(Page{"a", Page::Connecting{"A", [&] { ++cancelled; }}});
    m->closeBrowser();
    EXPECT_EQ(cancelled, 1);
    EXPECT_FALSE(m->browser());

    m->setBrowser(Page{"a", Page::Connecting{"A", [&] { ++cancelled; }}});
    m->setBrowser(Page{"a", Page::Ready{}});
    m->closeBrowser();
    EXPECT_EQ(cancelled, 1);

    QSignalSpy browser(m.get(), &ControlCenterViewModel::browserChanged);
    m->closeBrowser();
    EXPECT_EQ(browser.size(), 1);
}

TEST_F(ControlCenterViewModelTest, ASwitchStoresTheDevicesOwnRecordReloadsItsServicesAndAnnounces) {
    auto ping = ScriptedService::make("org.zentrovia.services.ping", {"kdeconnect.ping"}, {"kdeconnect.ping"});
    world.services->add(ping);
    auto a = world.live("A", true);
    auto b = world.live("B", true);
    source->pairedReachable = {a, b};
    auto m = model();
    QSignalSpy changes(m.get(), &ControlCenterViewModel::changed);
    ping->calls.clear();
    m->setPlugin(ping, false, a);
    EXPECT_EQ(changes.size(), 1);
    EXPECT_FALSE(world.services->isEnabled(*ping, a->id()));
    EXPECT_TRUE(world.services->isEnabled(*ping, b->id()));
    EXPECT_EQ(world.host->userDefaults()->object("org/zentrovia/services/ping/" + a->id()),
              (nlohmann::json{{"isEnabled", false}}));
    // Reloaded: the switched-off service is cleaned up for that device.
    EXPECT_EQ(ping->calls, std::vector<std::string>{"cleanup:" + a->id()});

    // Without a device manager the switch is still stored.
    ControlCenterViewModel alone(source, std::weak_ptr<DeviceManager>(), world.services);
    alone.setPlugin(ping, true, a);
    EXPECT_TRUE(world.services->isEnabled(*ping, a->id()));
}

TEST_F(ControlCenterViewModelTest, PluginsAreTheServicesSharingATypeEitherWayWithTheirSwitches) {
    // Registration order; the device takes and sends "x.in" and "x.out" respectively.
    auto takes = ScriptedService::make("org.test.takes", {"x.out"}, {});
    auto sends = ScriptedService::make("org.test.sends", {}, {"x.in"});
    auto sameSide = ScriptedService::make("org.test.same", {"x.in"}, {"x.out"});
    for (auto& service : {takes, sends, sameSide}) world.services->add(service);
    Peer peer;
    peer.incoming = {"x.in"};
    peer.outgoing = {"x.out"};
    world.deliver(peer);
    auto device = world.manager->device(peer.id());
    auto m = model();
    const auto listed = [&] {
        std::vector<std::pair<std::string, bool>> result;
        for (const auto& plugin : m->plugins(*device)) result.emplace_back(plugin.service->id(), plugin.enabled);
        return result;
    };
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, bool>>{{"org.test.takes", true}, {"org.test.sends", true}}));

    // The device's record decides; text there reads as on; the default record decides only
    // without one.
    auto& defaults = *world.host->userDefaults();
    struct Case {
        nlohmann::json deviceRecord;
        nlohmann::json defaultRecord;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {{{"isEnabled", false}}, {{"isEnabled", true}}, false},
        {{{"isEnabled", "false"}}, {{"isEnabled", false}}, true},
        {nullptr, {{"isEnabled", false}}, false},
        {nullptr, nullptr, true},
        {"not a record", {{"isEnabled", 0}}, true},
    };
    for (const auto& c : cases) {
        defaults.set("org/test/takes/" + device->id(), c.deviceRecord);
        defaults.set("org/test/takes/default", c.defaultRecord);
        EXPECT_EQ(listed()[0].second, c.enabled) << c.deviceRecord.dump() << " " << c.defaultRecord.dump();
    }
}

// ---- The window controller

class ControlCenterWindowTest : public ControlCenterViewModelTest {
protected:
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>();
    std::unique_ptr<ControlCenterWindowController> window(std::optional<QSize> screen = QSize(1440, 875)) {
        ControlCenterWindowController::Dependencies d;
        d.deviceDataSource = source;
        d.deviceManager = world.manager;
        d.services = world.services;
        d.defaults = defaults;
        d.availableScreenSize = screen;
        return std::make_unique<ControlCenterWindowController>(std::move(d));
    }
};

TEST_F(ControlCenterWindowTest, TheWindowIsTheScreensFreeAreaUpTo1150By580AndNoSmaller) {
    EXPECT_EQ(ControlCenterWindowController::windowSize(QSize(1440, 875)), QSize(1150, 580));
    EXPECT_EQ(ControlCenterWindowController::windowSize(QSize(1024, 560)), QSize(1024, 560));
    EXPECT_EQ(ControlCenterWindowController::windowSize(std::nullopt), QSize(1150, 580));
    auto small = window(QSize(1024, 560));
    EXPECT_EQ(small->minimumSize(), QSize(1024, 560));
    EXPECT_EQ(small->size(), QSize(1024, 560));
}

TEST_F(ControlCenterWindowTest, OnlyCaptureReportedAsTrueKeepsAControlPanelOpen) {
    auto a = world.live("A", true);
    source->pairedReachable = {a};
    auto w = window();
    auto& m = w->viewModel();
    struct Case {
        const char* name;
        std::any userInfo;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"capturing", nlohmann::json{{"capturing", true}}, true},
        {"stopped", nlohmann::json{{"capturing", false}}, false},
        {"no user info", std::any(), false},
        {"no key", nlohmann::json::object(), false},
        {"as text", nlohmann::json{{"capturing", "true"}}, false},
    };
    for (const auto& c : cases) {
        m.setActionPanel(Panel{a->id(), PanelKind::control});
        NotificationCenter::defaultCenter().post(MacToRemoteInputService::captureStateChangedNotification, nullptr,
                                                 c.userInfo);
        EXPECT_EQ(m.actionPanel().has_value(), c.stays) << c.name;
    }
    m.setActionPanel(Panel{a->id(), PanelKind::display});
    NotificationCenter::defaultCenter().post(MacToRemoteInputService::captureStateChangedNotification);
    EXPECT_EQ(m.actionPanel(), (Panel{a->id(), PanelKind::display}));
}

TEST_F(ControlCenterWindowTest, BecomingActiveAnnouncesOnceThenRefreshes) {
    auto w = window();
    std::vector<std::string> order;
    auto token = NotificationCenter::defaultCenter().addObserver(ConnectionProvider::broadcastAnnouncementNotification,
                                                                 [&](const Notification&) { order.push_back("announce"); });
    QObject::connect(&w->viewModel(), &ControlCenterViewModel::lastRefreshedChanged, [&] { order.push_back("refresh"); });
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(w.get(), &activate);
    EXPECT_EQ(order, (std::vector<std::string>{"announce", "refresh"}));
}

TEST_F(ControlCenterWindowTest, BrowserPagesFollowTheirDeviceAndState) {
    auto a = world.live("A", true);
    auto b = world.live("B", true);
    source->pairedReachable = {a, b};
    auto w = window();
    auto& m = w->viewModel();
    int cancelledA = 0;
    auto presenter = w->browserPagePresenter();

    // Back while connecting cancels once; the late browser is dropped.
    presenter->presentBrowserConnecting(a->id(), "A", [&] { ++cancelledA; });
    ASSERT_TRUE(m.browser() && m.browser()->isConnecting());
    m.closeBrowser();
    presenter->presentBrowser(nullptr, a->id());
    EXPECT_EQ(cancelledA, 1);
    EXPECT_FALSE(m.browser());

    // Ready, then a late failure report: the browser stays.
    presenter->presentBrowserConnecting(a->id(), "A", [&] { ++cancelledA; });
    presenter->presentBrowser(nullptr, a->id());
    presenter->dismissBrowserConnecting(a->id());
    ASSERT_TRUE(m.browser());
    EXPECT_FALSE(m.browser()->isConnecting());

    // B's page replaces A's without cancelling it and selects B, closing A's panel; A's
    // browser and A's failure change nothing.
    m.setSelectedDeviceId(a->id());
    m.setActionPanel(Panel{a->id(), PanelKind::display});
    presenter->presentBrowserConnecting(b->id(), "B", [] {});
    presenter->presentBrowser(nullptr, a->id());
    presenter->dismissBrowserConnecting(a->id());
    EXPECT_EQ(cancelledA, 1);
    EXPECT_EQ(m.selectedDeviceId(), b->id());
    EXPECT_FALSE(m.actionPanel());
    ASSERT_TRUE(m.browser());
    EXPECT_EQ(m.browser()->deviceId, b->id());
    EXPECT_TRUE(m.browser()->isConnecting());
    // A failure of B's own connection removes its page.
    presenter->dismissBrowserConnecting(b->id());
    EXPECT_FALSE(m.browser());

    // The window gone, the presenter does nothing.
    w.reset();
    presenter->presentBrowserConnecting(a->id(), "A", [] {});
}

TEST_F(ControlCenterWindowTest, AGeometryNotOursIsIgnoredAndOursIsKept) {
    LogCapture logs;
    defaults->set(ControlCenterWindowController::geometryKey, "bm90IGEgZ2VvbWV0cnk=");
    auto first = window();
    EXPECT_EQ(first->size(), QSize(1150, 580));
    EXPECT_TRUE(logs.contains(Logger::ui().category(), "not one of ours"));
    first->resize(1300, 700);
    first->close();
    EXPECT_FALSE(first->isVisible());
    auto second = window();
    EXPECT_EQ(second->size(), QSize(1300, 700));
}

}  // namespace
}  // namespace orbilane
