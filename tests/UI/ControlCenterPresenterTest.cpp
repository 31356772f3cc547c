// What the control center shows and does, as its views ask it: names and symbols, statuses and
// badges, the stats strip, pressing a function, and the display and remote-desktop panels'
// texts and footers.

#include "ControlCenterWorld.h"
#include "Services/KnownServices.h"
#include "UI/ControlCenter/ControlCenterPresenter.h"
#include "UI/Views/Symbols.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using namespace control_center;
using namespace testing;
using Panel = ControlCenterViewModel::ActionPanel;
using PanelKind = Panel::Kind;
using Offer = ScriptedService::Offer;

TEST(ControlCenterPresenterTest, ServiceNamesAndSymbols) {
    struct Case {
        std::string id;
        std::string name;
        std::string symbol;
    };
    const std::vector<Case> cases = {
        {"org.zentrovia.services.share", "File & Link Sharing", "paperplane"},
        {"org.zentrovia.services.connectivity_report", "Signal & Connectivity", "antenna.radiowaves.left.and.right"},
        {"org.zentrovia.services.remotedisplay", "Use as Display", "display"},
        {"org.zentrovia.services.findmyphone", "Find My Device", "bell.and.waves.left.and.right"},
        {"org.example.shareTextMultiple", "Share Text Multiple", "puzzlepiece.extension"},
        {"org.example.remote_display_v2", "Remote Display V2", "puzzlepiece.extension"},
        {"org.example.___", "", "puzzlepiece.extension"},
        {"nodots", "Nodots", "puzzlepiece.extension"},
        {"org.example.Ping", "Ping", "puzzlepiece.extension"},  // matching is case-sensitive
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serviceDisplayName(c.id).toStdString(), c.name) << c.id;
        EXPECT_EQ(serviceSymbolName(c.id), c.symbol) << c.id;
    }
    EXPECT_EQ(idSuffix("nodots"), "nodots");
    // Every symbol the control center names has its own glyph.
    std::vector<std::string> named = {"message", "folder", "stop.circle", "wifi", "globe", "bluetooth", "xmark",
                                      "checkmark", "chevron.backward", "clock.arrow.circlepath",
                                      "display.and.arrow.down", "laptopcomputer.and.iphone"};
    for (const auto& descriptor : knownServices()) named.push_back(serviceSymbolName(descriptor.serviceId));
    for (auto type : {DeviceType::Unknown, DeviceType::Desktop, DeviceType::Laptop, DeviceType::Phone,
                      DeviceType::Tablet, DeviceType::TV}) {
        named.push_back(deviceTypeSymbolName(type));
    }
    for (const auto& name : named) EXPECT_EQ(symbolName(symbolNamed(name)), name);

    const auto share = ScriptedService::make("org.zentrovia.services.share", {}, {});
    const auto odd = ScriptedService::make("org.example.odd", {}, {});
    struct ActionCase {
        std::shared_ptr<Service> service;
        std::string title;
        std::string symbol;
    };
    const std::vector<ActionCase> actions = {
        {odd, "Send SMS", "message"},          {odd, "New Message", "message"},
        {odd, "Browse Files", "folder"},       {odd, "Stop Sharing Desktop", "stop.circle"},
        {share, "Send Files", "paperplane"},   {odd, "Ring", "puzzlepiece.extension"},
        {odd, "Stop Browse", "folder"},  // browse comes before stop
    };
    for (const auto& c : actions) {
        ServiceAction action;
        action.title = c.title;
        action.service = c.service;
        EXPECT_EQ(actionSymbolName(action), c.symbol) << c.title;
    }
}

TEST(ControlCenterPresenterTest, StatusesAndBadges) {
    struct Case {
        PairingStatus status;
        bool reachable;
        const char* text;
        bool green;
    };
    const std::vector<Case> cases = {
        {PairingStatus::Requested, true, "pairing…", true},   {PairingStatus::RequestedByPeer, false, "pairing…", false},
        {PairingStatus::Unpaired, true, "available", true},   {PairingStatus::Unpaired, false, "not paired", false},
        {PairingStatus::Paired, true, "connected", true},     {PairingStatus::Paired, false, "not reachable", false},
    };
    for (const auto& c : cases) {
        const auto status = deviceStatus(c.status, c.reachable);
        EXPECT_EQ(status.text.toStdString(), c.text);
        EXPECT_EQ(status.green, c.green) << c.text;
    }
    using K = LinkTransportKind;
    EXPECT_EQ(badgeSymbols({K::bluetooth, K::relay, K::lan}), (std::vector<std::string>{"wifi", "globe", "bluetooth"}));
    EXPECT_EQ(badgeSymbols({K::bluetooth, K::lan}), (std::vector<std::string>{"wifi", "bluetooth"}));
    EXPECT_TRUE(badgeSymbols({}).empty());
    EXPECT_EQ(sidebarTitle(0).toStdString(), "DEVICES · 0");
    EXPECT_EQ(relayStateText(relayState(false, true)).toStdString(), "Off");
    EXPECT_EQ(relayStateText(relayState(true, true)).toStdString(), "Online");
    EXPECT_EQ(relayStateText(relayState(true, false)).toStdString(), "Connecting…");
    EXPECT_EQ(unpairTitle("<b>Pixel</b>\nline").toStdString(), "Unpair <b>Pixel</b> line?");
}

TEST(ControlCenterPresenterTest, StatsStripReadsRelayOnlyAsRelayAndCapsItsBars) {
    using K = LinkTransportKind;
    struct Case {
        std::set<K> transports;
        int on, total, functions;
        std::vector<std::string> values;
        std::vector<double> fractions;
    };
    const std::vector<Case> cases = {
        {{K::lan, K::bluetooth}, 3, 14, 2, {"Wi-Fi", "3 of 14 on", "2 available"}, {1.0, 3.0 / 14, 2.0 / 9}},
        {{K::bluetooth}, 0, 0, 9, {"Bluetooth", "0 of 0 on", "9 available"}, {1.0, 0.0, 1.0}},
        {{K::relay}, 1, 1, 12, {"Relay", "1 of 1 on", "12 available"}, {1.0, 1.0, 1.0}},
    };
    for (const auto& c : cases) {
        const auto cells = statsStrip(true, c.transports, c.on, c.total, c.functions);
        ASSERT_EQ(cells.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(cells[i].value.toStdString(), c.values[i]);
            EXPECT_DOUBLE_EQ(cells[i].fraction, c.fractions[i]) << c.values[i];
        }
        EXPECT_EQ(cells[0].label.toStdString(), "CONNECTION");
        EXPECT_EQ(cells[2].color, CellColor::green);
    }
    EXPECT_EQ(statsStrip(false, {}, 0, 0, 0)[0].value.toStdString(), "Offline");
    EXPECT_EQ(gridColumns(720), 3);
    EXPECT_EQ(gridColumns(719), 2);
    EXPECT_EQ(gridColumns(100), 2);
    EXPECT_EQ(gridColumns(760), 3);
}

// Pressing a function on a paired device's page.
class PressingTest : public ::testing::Test {
protected:
    DeviceWorld world;
    std::shared_ptr<ScriptedService> display = remoteDisplayService(
        {{0, "Use as Display", ""}, {2, "Desktop Access", ""}, {3, "Stop Desktop Access", ""}, {4, "Device Access", ""},
         {1, "Stop Using as Display", ""}});
    std::shared_ptr<ScriptedService> share = ScriptedService::make(
        "org.zentrovia.services.share", {"kdeconnect.share.request"}, {"kdeconnect.share.request"},
        {{0, "Send Files", ""}});
    std::shared_ptr<ScriptedService> input = ScriptedService::make(
        "org.zentrovia.services.mactoremoteinput", {}, {"kdeconnect.mousepad.request"},
        {{0, "Control Remote Device", ""}, {1, "Stop Input Capture", ""}});
    std::shared_ptr<ScriptedService> ping = ScriptedService::make("org.zentrovia.services.ping", {"kdeconnect.ping"},
                                                                  {"kdeconnect.ping"}, {{0, "Test Connection", ""}});
    std::shared_ptr<Device> device;
    std::unique_ptr<ControlCenterViewModel> model;

    void SetUp() override {
        for (auto& s : {display, share, input, ping}) world.services->add(s);
        device = liveDevice(world, "Tab", true,
                            {"kdeconnect.remotedisplay", "kdeconnect.remotedisplay.request", "kdeconnect.share.request",
                             "kdeconnect.mousepad.request", "kdeconnect.ping"});
        model = std::make_unique<ControlCenterViewModel>(world.manager, world.manager, world.services);
    }
    ServiceAction action(const std::string& title) {
        for (const auto& candidate : model->actions(device)) {
            if (candidate.title == title) return candidate;
        }
        ADD_FAILURE() << "no action " << title;
        return {};
    }
    int performedTotal() const {
        int total = 0;
        for (auto& s : {display, share, input, ping}) {
            for (const auto& call : s->calls) total += call.rfind("perform:", 0) == 0;
        }
        return total;
    }
};

TEST_F(PressingTest, EachFunctionRunsTogglesOrBoth) {
    struct Case {
        std::string title;
        std::optional<PanelKind> afterFirst;
        std::optional<PanelKind> afterSecond;
        int performedTwice;
    };
    const std::vector<Case> cases = {
        {"Use as Display", PanelKind::display, std::nullopt, 0},
        {"Desktop Access", PanelKind::remoteDesktop, std::nullopt, 0},
        {"Stop Desktop Access", PanelKind::remoteDesktop, std::nullopt, 0},
        {"Device Access", std::nullopt, std::nullopt, 2},
        {"Stop Using as Display", std::nullopt, std::nullopt, 2},
        {"Send Files", PanelKind::send, std::nullopt, 0},
        {"Control Remote Device", PanelKind::control, PanelKind::control, 2},
        {"Stop Input Capture", std::nullopt, std::nullopt, 2},
        {"Test Connection", std::nullopt, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        model->setActionPanel(std::nullopt);
        const int before = performedTotal();
        const auto pressed = action(c.title);
        handleAction(*model, device->id(), pressed);
        EXPECT_EQ(model->actionPanel() ? std::optional<PanelKind>(model->actionPanel()->kind) : std::nullopt, c.afterFirst)
            << c.title;
        EXPECT_EQ(isPanelOpen(*model, device->id(), pressed), c.afterFirst.has_value()) << c.title;
        handleAction(*model, device->id(), pressed);
        EXPECT_EQ(model->actionPanel() ? std::optional<PanelKind>(model->actionPanel()->kind) : std::nullopt, c.afterSecond)
            << c.title;
        EXPECT_EQ(performedTotal() - before, c.performedTwice) << c.title;
    }
    // Another panel is replaced, not toggled.
    handleAction(*model, device->id(), action("Use as Display"));
    handleAction(*model, device->id(), action("Send Files"));
    EXPECT_EQ(model->actionPanel(), (Panel{device->id(), PanelKind::send}));
}

TEST_F(PressingTest, AnUnpairedDeviceRunsNothingButStillRefreshes) {
    auto stale = action("Test Connection");
    device->updatePairingStatus(PairingStatus::Unpaired);
    world.queue->runPending();
    const auto stamp = model->lastRefreshed();
    world.queue->advance(std::chrono::seconds(1));
    handleAction(*model, device->id(), stale);
    runPanelAction(*model, stale);
    EXPECT_EQ(ping->performed(0), 0);
    EXPECT_GT(model->lastRefreshed(), stamp);
}

TEST(ControlCenterPresenterTest, DisplaySummaryHintsAndHdr) {
    struct Case {
        std::string transport;
        std::string codec;
        int fps;
        double scale;
        std::string summary;
        std::string fpsHintStart;
        bool hdr;
    };
    const std::vector<Case> cases = {
        {"wifi", "h264", 0, 2.0, "Wi-Fi · H.264 · auto · standard", "Auto matches", false},
        {"wifi", "hevc", 90, 2.5, "Wi-Fi · HEVC · 90 fps · larger", "High rates", true},
        {"usb", "h264", 90, 3.0, "USB · H.264 · 90 fps · largest", "Lower rates", false},
        {"wifi", "h264", 60, 2.75, "Wi-Fi · H.264 · 60 fps · larger", "Lower rates", false},
        {"usbAdb", "HEVC", 30, 2.4, "Wi-Fi · H.264 · 30 fps · standard", "Lower rates", false},
    };
    for (const auto& c : cases) {
        DisplaySettings s;
        s.transport = c.transport;
        s.codec = c.codec;
        s.fps = c.fps;
        s.scale = c.scale;
        EXPECT_EQ(displaySummary(s).toStdString(), c.summary);
        EXPECT_TRUE(fpsExplanation(s).startsWith(QString::fromStdString(c.fpsHintStart))) << c.summary;
        EXPECT_EQ(hdrSwitchEnabled(s), c.hdr) << c.summary;
        EXPECT_EQ(hdrHint(s).startsWith(QStringLiteral("10-bit")), c.hdr) << c.summary;
    }
    DisplaySettings s;
    s.transport = "usbAdb";
    s.codec = "HEVC";
    EXPECT_EQ(transportHint(s).toStdString(), "Streams over the local network.");
    EXPECT_TRUE(codecHint(s).startsWith(QStringLiteral("Fewer megabits")));

    // Settings of the wrong type read as their defaults.
    UserDefaults defaults;
    defaults.set("remoteDisplayCodec", 7);
    defaults.set("remoteDisplayFps", "sixty");
    defaults.set("remoteDisplayScale", "big");
    defaults.set("remoteDisplayRetina", "no");
    defaults.set("remoteDisplayHDR", 1);
    defaults.set("remoteDisplayTransport", nlohmann::json::array());
    const auto read = readDisplaySettings(defaults);
    EXPECT_EQ(displaySummary(read).toStdString(), "Wi-Fi · H.264 · auto · standard");
    EXPECT_TRUE(read.retina);
    EXPECT_FALSE(read.hdr);
    defaults.set("remoteDisplayFps", 1e30);
    defaults.set("remoteDisplayScale", 1e300);
    EXPECT_EQ(readDisplaySettings(defaults).fps, 0);
    EXPECT_EQ(displaySummary(readDisplaySettings(defaults)).toStdString(), "Wi-Fi · H.264 · auto · largest");
}

TEST(ControlCenterPresenterTest, FootersPickTheirOwnActionsStopFirst) {
    const auto service = remoteDisplayService({});
    const auto other = ScriptedService::make("org.zentrovia.services.share", {}, {});
    const auto make = [](const std::shared_ptr<Service>& s, int id, const char* title) {
        ServiceAction action;
        action.id = id;
        action.title = title;
        action.service = s;
        return action;
    };
    struct Case {
        std::vector<ServiceAction> actions;
        std::optional<int> displayStop, displayStart, viewStop, viewStart;
    };
    const std::vector<Case> cases = {
        {{make(service, 2, "Desktop Access"), make(service, 0, "Use as Display")}, {}, 0, {}, 2},
        {{make(service, 3, "Stop Desktop Access"), make(service, 1, "Stop Sharing Desktop")}, 1, {}, 3, {}},
        {{make(service, 4, "Device Access"), make(other, 0, "Use as Display")}, {}, {}, {}, {}},
        {{make(service, 2, "Desktop Access"), make(service, 3, "Stop Desktop Access")}, {}, {}, 3, 2},
    };
    const auto id = [](const std::optional<ServiceAction>& a) { return a ? std::optional<int>(a->id) : std::nullopt; };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(id(displayFooterActions(c.actions).stop), c.displayStop) << i;
        EXPECT_EQ(id(displayFooterActions(c.actions).start), c.displayStart) << i;
        EXPECT_EQ(id(remoteDesktopFooterActions(c.actions).stop), c.viewStop) << i;
        EXPECT_EQ(id(remoteDesktopFooterActions(c.actions).start), c.viewStart) << i;
    }
    EXPECT_TRUE(cursorHint("client").startsWith(QStringLiteral("This computer draws")));
    EXPECT_TRUE(cursorHint("CLIENT").startsWith(QStringLiteral("The cursor is part")));
}

}  // namespace
}  // namespace orbilane
