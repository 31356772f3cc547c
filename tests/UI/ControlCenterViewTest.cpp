// The control center's widgets over the real device manager on the virtual clock: the sidebar
// and the columns, peer names shown as plain text, the device page's buttons and switches, the
// settings cards, the panels' pickers and the control panel following a capture.

#include "ControlCenterWorld.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Platform/NotificationCenter.h"
#include "UI/ControlCenter/ActionPanels.h"
#include "Services/RemoteDisplay/RemoteDisplayService.h"
#include "Services/RemoteInput/MacToRemoteInputService.h"
#include "Services/RunCommand/RunCommandService.h"
#include "UI/ControlCenter/Components.h"
#include "UI/ControlCenter/ControlPanel.h"
#include "UI/ControlCenter/ControlCenterWindowController.h"
#include "UI/ControlCenter/DeviceDetailView.h"
#include "UI/Controllers/PairingWindowController.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/PeerLine.h"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using namespace testing;
using namespace control_center;
using Panel = ControlCenterViewModel::ActionPanel;

class ControlCenterViewTest : public ::testing::Test {
protected:
    DeviceWorld world;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>();
    std::unique_ptr<ControlCenterWindowController> window;
    std::shared_ptr<ScriptedService> ping = ScriptedService::make(
        "org.zentrovia.services.ping", {"kdeconnect.ping"}, {"kdeconnect.ping"}, {{0, "Test Connection", "Ping it"}});
    std::shared_ptr<ScriptedService> display = remoteDisplayService(
        {{0, "Use as Display", "An extra display"}, {2, "Desktop Access", "See its screen"}});

    void SetUp() override {
        world.services->add(ping);
        world.services->add(display);
    }
    void TearDown() override {
        window.reset();
        processQtEvents();
    }
    ControlCenterWindowController& open() {
        ControlCenterWindowController::Dependencies d;
        d.deviceDataSource = world.manager;
        d.deviceManager = world.manager;
        d.services = world.services;
        d.defaults = defaults;
        d.availableScreenSize = QSize(1440, 900);
        window = std::make_unique<ControlCenterWindowController>(std::move(d));
        window->resize(1150, 580);
        processQtEvents();
        return *window;
    }
    std::shared_ptr<Device> tablet(const std::string& name = "Tab") {
        return liveDevice(world, name, true,
                          {"kdeconnect.ping", "kdeconnect.remotedisplay", "kdeconnect.remotedisplay.request"},
                          "tablet");
    }
    // Redraws what the last change queued, and what the redraw queued.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            world.queue->runPending();
            processQtEvents();
        }
    }
    DeviceDetailView& page() { return *window->view().devicePage(); }
    QList<QWidget*> rows() { return window->view().sidebar()->findChildren<QWidget*>(QStringLiteral("deviceRow")); }
    QString rowText(QWidget* row, const char* name) {
        if (auto* elided = row->findChild<ElidedLabel*>(QString::fromLatin1(name))) return elided->text();
        auto* label = row->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QString();
    }
    QString statsValue(const char* label) {
        for (auto* cell : page().findChildren<QWidget*>(QStringLiteral("statsCell"))) {
            if (cell->property("label").toString() == QLatin1String(label)) return cell->property("value").toString();
        }
        return {};
    }
    FunctionButton* function(const QString& title) {
        for (auto* button : page().findChildren<FunctionButton*>()) {
            if (button->title() == title) return button;
        }
        return nullptr;
    }
};

TEST_F(ControlCenterViewTest, WithoutDevicesTheWindowOffersToLookForThem) {
    open();
    auto* title = window->view().sidebar()->findChild<QLabel*>(QStringLiteral("sidebarTitle"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), QStringLiteral("DEVICES · 0"));
    EXPECT_EQ(window->view().detailContent(), QStringLiteral("empty"));
    EXPECT_EQ(window->view().rightContent(), QStringLiteral("activity"));

    int announcements = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(ConnectionProvider::broadcastAnnouncementNotification,
                                                                 [&](const Notification&) { ++announcements; });
    // A phone arrives; the button announces us and lists it at once.
    auto phone = liveDevice(world, "Phone", false, {"kdeconnect.ping"});
    auto* look = window->findChild<QPushButton*>(QStringLiteral("lookForDevices"));
    ASSERT_TRUE(look);
    look->click();
    settle();
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(title->text(), QStringLiteral("DEVICES · 1"));
    EXPECT_EQ(window->view().detailContent(), QStringLiteral("device"));
}

TEST_F(ControlCenterViewTest, RowsShowStatusAndLinksAndPeerNamesAsPlainText) {
    const std::string hostile = "<b>Bold</b>\nsecond line " + std::string(10 * 1024, 'x');
    auto reachable = tablet(hostile);
    auto away = world.remembered("<i>Away</i>");
    open();
    const auto listed = rows();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(rowText(listed[0], "deviceName"), peerLine(hostile));
    EXPECT_EQ(rowText(listed[0], "deviceStatus"), QStringLiteral("connected"));
    EXPECT_EQ(listed[0]->findChild<QWidget*>(QStringLiteral("transportBadges"))->findChildren<QLabel*>().size(), 1);
    EXPECT_EQ(rowText(listed[1], "deviceName"), QStringLiteral("<i>Away</i>"));
    EXPECT_EQ(rowText(listed[1], "deviceStatus"), QStringLiteral("not reachable"));
    EXPECT_TRUE(listed[1]->findChild<QWidget*>(QStringLiteral("transportBadges"))->findChildren<QLabel*>().empty());
    // The page's name is one plain, cut line; every label of the window shows text as it stands.
    auto* name = page().findChild<ElidedLabel*>(QStringLiteral("pageDeviceName"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), peerLine(hostile));
    for (auto* label : window->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);

    // Unreachable: the notice in place of the strip and tabs.
    window->viewModel().setSelectedDeviceId(away);
    settle();
    EXPECT_TRUE(page().findChild<QWidget*>(QStringLiteral("unreachableNotice")));
    EXPECT_FALSE(page().findChild<QWidget*>(QStringLiteral("statsStrip")));
    EXPECT_TRUE(page().findChild<QPushButton*>(QStringLiteral("unpair")));
}

TEST_F(ControlCenterViewTest, FunctionsOpenTheirPanelAndAGoneDeviceTakesItAway) {
    auto device = tablet();
    open();
    EXPECT_EQ(statsValue("FUNCTIONS"), QStringLiteral("3 available"));
    ASSERT_TRUE(function("Use as Display"));
    function("Use as Display")->click();
    settle();
    EXPECT_EQ(window->viewModel().actionPanel(), (Panel{device->id(), Panel::Kind::display}));
    EXPECT_EQ(window->view().rightContent(), QStringLiteral("panel"));
    EXPECT_TRUE(window->view().rightColumn()->findChild<QWidget*>(QStringLiteral("displayPanel")));
    EXPECT_TRUE(function("Use as Display")->isActive());
    function("Test Connection")->click();
    settle();
    EXPECT_EQ(ping->performed(0), 1);

    // The device's links close and its record goes: nothing is listed, nothing is left open.
    device->unpair();
    for (auto& link : world.links) link->close();
    world.queue->advance(std::chrono::seconds(20));
    window->viewModel().refresh();
    settle();
    EXPECT_FALSE(window->viewModel().actionPanel());
    EXPECT_EQ(window->view().rightContent(), QStringLiteral("activity"));
}

// Escape closes the side panel, also pressed inside it; with no panel open it does nothing.
TEST_F(ControlCenterViewTest, EscapeClosesTheSidePanel) {
    auto device = tablet();
    open();
    for (const char* within : {"", "displayPanel"}) {
        function("Use as Display")->click();
        settle();
        ASSERT_EQ(window->view().rightContent(), QStringLiteral("panel")) << within;
        QWidget* target = window.get();
        if (*within) target = window->view().rightColumn()->findChild<QWidget*>(QString::fromLatin1(within));
        ASSERT_TRUE(target) << within;
        QTest::keyClick(target, Qt::Key_Escape);
        settle();
        EXPECT_FALSE(window->viewModel().actionPanel()) << within;
        EXPECT_EQ(window->view().rightContent(), QStringLiteral("activity")) << within;
    }
    QTest::keyClick(window.get(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(window->view().rightContent(), QStringLiteral("activity"));
}

TEST_F(ControlCenterViewTest, UnpairAsksFirstAndAGoneDeviceIsLeftAlone) {
    auto device = tablet();
    open();
    page().findChild<QPushButton*>(QStringLiteral("unpair"))->click();
    auto* box = page().unpairConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Unpair Tab?"));
    box->findChild<QPushButton*>(QStringLiteral("confirmUnpair"))->click();
    settle();
    EXPECT_EQ(device->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_EQ(rowText(rows()[0], "deviceStatus"), QStringLiteral("available"));
    EXPECT_TRUE(page().findChild<QWidget*>(QStringLiteral("pairingPrompt")));

    // Pair: the request goes out and the pairing window opens waiting for the answer.
    page().findChild<QPushButton*>(QStringLiteral("pair"))->click();
    settle();
    EXPECT_EQ(device->pairingStatus(), PairingStatus::Requested);
    EXPECT_EQ(PairingWindowController::state(device->id()), PairingState::outgoingRequest);
    EXPECT_TRUE(page().findChild<QLabel*>(QStringLiteral("pairingText")));
    PairingWindowController::activeWindow(device->id())->close();

    // A remembered device whose object is gone by the answer: nothing happens.
    auto away = world.remembered("Away");
    window->viewModel().refresh();
    window->viewModel().setSelectedDeviceId(away);
    settle();
    ASSERT_TRUE(page().device());
    ASSERT_EQ(page().device()->id(), away);
    page().confirmUnpair();
    auto* late = page().unpairConfirmation();
    ASSERT_TRUE(late);
    window->viewModel().refresh();  // new offline objects
    page().showDevice(nullptr);
    settle();
    late->findChild<QPushButton*>(QStringLiteral("confirmUnpair"))->click();
    settle();
    EXPECT_TRUE(world.host->deviceConfig(away)->isPaired());
}

// Unpairing cannot be undone: neither key takes it, whichever button has the focus; the box
// is wide enough for its title beside a window manager's buttons.
TEST_F(ControlCenterViewTest, ReturnAndEscapeInTheUnpairConfirmationKeepThePairing) {
    auto device = tablet("Pixel 8 Pro");
    open();
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        page().findChild<QPushButton*>(QStringLiteral("unpair"))->click();
        QPointer<QMessageBox> box = page().unpairConfirmation();
        ASSERT_TRUE(box);
        processQtEvents();
        ASSERT_TRUE(box->isVisible());
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
        EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::Cancel));
        QWidget* focused = box->focusWidget() ? box->focusWidget() : box.data();
        EXPECT_NE(focused, box->findChild<QPushButton*>(QStringLiteral("confirmUnpair")));
        QTest::keyClick(focused, key);
        settle();
        EXPECT_TRUE(!box || !box->isVisible()) << "key " << key << " left the box open";
        EXPECT_EQ(device->pairingStatus(), PairingStatus::Paired) << "key " << key;
    }
    page().confirmUnpair();
    auto* box = page().unpairConfirmation();
    ASSERT_TRUE(box);
    processQtEvents();
    QFont bold = box->font();
    bold.setBold(true);
    EXPECT_GE(box->width(), QFontMetrics(bold).horizontalAdvance(box->windowTitle()) + 100) << box->width();
    box->reject();
    settle();
}

TEST_F(ControlCenterViewTest, ASwitchTurnsAServiceOffForThisDeviceAndTheStripCountsIt) {
    auto device = tablet();
    open();
    EXPECT_EQ(statsValue("PLUGINS"), QStringLiteral("2 of 2 on"));
    page().setTab(QStringLiteral("plugins"));
    settle();
    QAbstractButton* pingSwitch = nullptr;
    for (auto* row : page().findChildren<QWidget*>(QStringLiteral("pluginRow"))) {
        if (row->property("serviceId") == QStringLiteral("org.zentrovia.services.ping")) {
            pingSwitch = row->findChild<QAbstractButton*>(QStringLiteral("pluginSwitch"));
        }
    }
    ASSERT_TRUE(pingSwitch);
    EXPECT_TRUE(pingSwitch->isChecked());
    pingSwitch->click();
    settle();
    EXPECT_FALSE(world.services->isEnabled(*ping, device->id()));
    EXPECT_EQ(statsValue("PLUGINS"), QStringLiteral("1 of 2 on"));
    EXPECT_EQ(page().tab(), QStringLiteral("plugins"));  // the tab stays chosen
    EXPECT_EQ(statsValue("FUNCTIONS"), QStringLiteral("2 available"));
}

TEST_F(ControlCenterViewTest, ClipboardAndRelaySettingsAreStoredAsSetAndKeptWhileHidden) {
    tablet();
    open();
    page().setTab(QStringLiteral("plugins"));
    settle();
    auto* relay = page().findChild<QWidget*>(QStringLiteral("relaySection"));
    auto* clipboard = page().findChild<QWidget*>(QStringLiteral("clipboardSection"));
    ASSERT_TRUE(relay && clipboard);
    const auto switches = [](QWidget* card) { return card->findChildren<QAbstractButton*>(QStringLiteral("switch")); };
    // Fresh: both clipboard switches on, the relay off with its options hidden.
    for (auto* toggle : switches(clipboard)) {
        EXPECT_TRUE(toggle->isChecked());
    }
    auto* options = relay->findChild<QWidget*>(QStringLiteral("relayOptions"));
    EXPECT_TRUE(options->isHidden());

    switches(clipboard)[1]->click();
    EXPECT_EQ(defaults->boolean("clipboardAutoReceive"), false);
    auto relaySwitches = switches(relay);
    relaySwitches[0]->click();
    EXPECT_EQ(defaults->boolean("relayEnabled"), true);
    EXPECT_FALSE(options->isHidden());
    auto* server = relay->findChild<QLineEdit*>(QStringLiteral("relayServer"));
    EXPECT_EQ(server->placeholderText(), QStringLiteral("relay.orbilane.invalid:1790"));
    const QString typed = QStringLiteral("  <relay> ;rm -rf / :99999 ");
    server->setText(typed);
    emit server->textEdited(typed);
    EXPECT_EQ(defaults->string("relayHost"), typed.toStdString());
    relaySwitches[1]->click();  // Clipboard over the internet
    relaySwitches[0]->click();
    EXPECT_TRUE(options->isHidden());
    EXPECT_EQ(defaults->string("relayHost"), typed.toStdString());
    EXPECT_EQ(defaults->boolean("relayAllowClipboard"), true);
    // The sidebar follows the switch.
    settle();
    EXPECT_EQ(window->view().relayRow()->stateText(), QStringLiteral("Off"));
    defaults->set("relayEnabled", true);
    settle();
    EXPECT_EQ(window->view().relayRow()->stateText(), QStringLiteral("Connecting…"));
}

TEST_F(ControlCenterViewTest, PanelPickersStoreTheirValuesAndNothingOnOpening) {
    auto device = tablet();
    open();
    window->viewModel().setActionPanel(Panel{device->id(), Panel::Kind::remoteDesktop});
    settle();
    auto* panel = window->view().rightColumn()->findChild<QWidget*>(QStringLiteral("remoteDesktopPanel"));
    ASSERT_TRUE(panel);
    EXPECT_TRUE(defaults->keys().empty());
    EXPECT_TRUE(panel->findChild<QAbstractButton*>(QStringLiteral("resolution-native"))->isChecked());
    EXPECT_TRUE(panel->findChild<QAbstractButton*>(QStringLiteral("scaling-0"))->isChecked());
    auto* start = panel->findChild<QPushButton*>(QStringLiteral("start"));
    ASSERT_TRUE(start);  // a tablet's viewing action is "Desktop Access" here

    panel->findChild<QAbstractButton*>(QStringLiteral("resolution-1920x1080"))->click();
    settle();
    EXPECT_EQ(defaults->object("remoteDesktopViewResolution"), UserDefaults::Json("1920x1080"));
    panel->findChild<QAbstractButton*>(QStringLiteral("scaling-150"))->click();
    settle();
    EXPECT_EQ(defaults->object("remoteDesktopViewScaling"), UserDefaults::Json(150));
    panel->findChild<SegmentedPicker*>(QStringLiteral("cursor"))->segment(1)->click();
    settle();
    EXPECT_EQ(defaults->object("remoteDesktopViewCursor"), UserDefaults::Json("client"));
    bool clientHint = false;
    for (auto* label : panel->findChildren<QLabel*>(QStringLiteral("hint"))) {
        clientHint |= label->text().startsWith(QStringLiteral("This computer draws"));
    }
    EXPECT_TRUE(clientHint);

    // The display panel: a stored value off the list selects nothing; HEVC opens HDR.
    defaults->set("remoteDisplayTransport", "usbAdb");
    defaults->set("remoteDisplayHDR", true);
    window->viewModel().setActionPanel(Panel{device->id(), Panel::Kind::display});
    settle();
    auto* displayPanel = window->view().rightColumn()->findChild<QWidget*>(QStringLiteral("displayPanel"));
    ASSERT_TRUE(displayPanel);
    EXPECT_FALSE(displayPanel->findChild<SegmentedPicker*>(QStringLiteral("transport"))->selected());
    auto* hdr = displayPanel->findChild<QAbstractButton*>(QStringLiteral("hdr"));
    EXPECT_FALSE(hdr->isEnabled());
    displayPanel->findChild<SegmentedPicker*>(QStringLiteral("codec"))->segment(1)->click();
    settle();
    EXPECT_EQ(defaults->object("remoteDisplayCodec"), UserDefaults::Json("hevc"));
    EXPECT_TRUE(displayPanel->findChild<QAbstractButton*>(QStringLiteral("hdr"))->isEnabled());
    EXPECT_EQ(defaults->object("remoteDisplayHDR"), UserDefaults::Json(true));
    displayPanel->findChild<SegmentedPicker*>(QStringLiteral("fps"))->segment(3)->click();
    settle();
    EXPECT_EQ(defaults->object("remoteDisplayFps"), UserDefaults::Json(90));

    // Start runs the service's action; the footer follows its new list.
    display->onPerform = [&](int id) {
        if (id == 0) display->offers[0] = {1, "Stop Using as Display", ""};
    };
    displayPanel->findChild<QPushButton*>(QStringLiteral("start"))->click();
    settle();
    EXPECT_EQ(display->performed(0), 1);
    // The same panel, drawn again.
    ASSERT_EQ(window->view().rightColumn()->findChild<QWidget*>(QStringLiteral("displayPanel")), displayPanel);
    auto* summary = displayPanel->findChild<QLabel*>(QStringLiteral("summary"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->text(), QStringLiteral("streaming · Wi-Fi · HEVC · 90 fps · standard"));
    EXPECT_TRUE(displayPanel->findChild<QPushButton*>(QStringLiteral("stop")));
    EXPECT_FALSE(displayPanel->findChild<QLabel*>(QStringLiteral("notice")));
    // Touches that cannot reach the display: the service says why beside Stop, and the panel
    // shows it once the service reports the change.
    display->notices[1] = "Touches from Tab are ignored: no output shows the display.";
    NotificationCenter::defaultCenter().post(RemoteDisplayService::actionsChangedNotification);
    settle();
    auto* notice = displayPanel->findChild<QLabel*>(QStringLiteral("notice"));
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), QStringLiteral("Touches from Tab are ignored: no output shows the display."));
    // Closing the panel shows the activity list.
    displayPanel->findChild<QPushButton*>(QStringLiteral("panelClose"))->click();
    settle();
    EXPECT_FALSE(window->viewModel().actionPanel());
    EXPECT_EQ(window->view().rightContent(), QStringLiteral("activity"));
}

// "Run Command" shows the device's commands in a menu hanging from its button, in the order of
// the device's list (by key), or the disabled "No commands configured"; clicking an item asks the
// device to run that command, and nothing else is sent or performed.
TEST_F(ControlCenterViewTest, RunCommandShowsTheDevicesCommandsAtItsButtonAndRunsTheChosenOne) {
    auto runCommand = RunCommandService::create({world.host, nullptr, nullptr});
    world.services->add(runCommand);
    auto device = liveDevice(world, "Phone", true, {"kdeconnect.runcommand", "kdeconnect.runcommand.request"});
    auto& link = *world.links.back();
    open();
    // On the screen, so that the menu need not be moved to fit.
    window->move(0, 0);
    processQtEvents();
    auto shownMenu = [&]() -> QMenu* {
        auto* button = function(QStringLiteral("Run Command"));
        if (!button) return nullptr;
        button->click();
        settle();
        auto* menu = page().commandMenu();
        if (!menu) return nullptr;
        // Below the button from its left edge, or above it when the screen has no room below.
        const QRect tile(button->mapToGlobal(QPoint(0, 0)), button->size());
        const QRect shown = menu->geometry();
        EXPECT_TRUE(shown.left() >= tile.left() && shown.left() <= tile.right()) << shown.left() << " " << tile.left();
        EXPECT_TRUE(shown.top() == tile.bottom() + 1 || shown.bottom() + 1 == tile.top()) << shown.top() << " " << tile.bottom();
        return menu;
    };
    auto items = [](QMenu& menu) {
        std::vector<std::pair<std::string, bool>> result;
        for (auto* action : menu.actions()) result.emplace_back(action->text().toStdString(), action->isEnabled());
        return result;
    };
    link.sent.clear();

    QMenu* menu = shownMenu();
    ASSERT_TRUE(menu) << "no command menu";
    EXPECT_EQ(menu->title(), QStringLiteral("Run Commands"));
    EXPECT_EQ(items(*menu), (std::vector<std::pair<std::string, bool>>{{"No commands configured", false}}));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().at(0)).center());
    settle();
    EXPECT_TRUE(link.sent.empty()) << "the placeholder does nothing";
    if (auto* open = page().commandMenu()) open->hide();
    settle();
    EXPECT_FALSE(page().commandMenu());

    runCommand->handleDataPacket(
        DataPacket("kdeconnect.runcommand",
                   {{"commandList", R"({"b":{"name":"Lock & sleep","command":"l"},"a":{"name":"Say hello","command":"s"},)"
                                    R"("c":{"command":"nameless"}})"}}),
        device, nullptr);
    menu = shownMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(items(*menu), (std::vector<std::pair<std::string, bool>>{{"Say hello", true}, {"Lock && sleep", true}}));
    EXPECT_TRUE(link.sent.empty()) << "showing the menu sends nothing";

    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().at(1)).center());
    settle();
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].packet.type, "kdeconnect.runcommand.request");
    EXPECT_EQ(link.sent[0].packet.body, (Json{{"key", "b"}}));
    EXPECT_FALSE(page().commandMenu()) << "the menu closes with the choice";
    EXPECT_FALSE(window->viewModel().actionPanel());
}

TEST_F(ControlCenterViewTest, TheBrowserPageCoversTheDevicePageAndHidesItsPanelUntilBack) {
    auto device = tablet();
    open();
    window->viewModel().setActionPanel(Panel{device->id(), Panel::Kind::display});
    int cancelled = 0;
    window->presentBrowserConnecting(device->id(), "<b>Tab</b>", [&] { ++cancelled; });
    settle();
    EXPECT_EQ(window->view().detailContent(), QStringLiteral("browserConnecting"));
    EXPECT_EQ(window->view().rightContent(), QStringLiteral("activity"));
    auto* text = window->findChild<QLabel*>(QStringLiteral("connectingText"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), QStringLiteral("Connecting to <b>Tab</b>…"));
    window->findChild<QPushButton*>(QStringLiteral("browserBack"))->click();
    settle();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(window->view().detailContent(), QStringLiteral("device"));
    EXPECT_EQ(window->view().rightContent(), QStringLiteral("panel"));
}

TEST_F(ControlCenterViewTest, TheControlPanelFollowsTheCaptureAndItsEndClosesIt) {
    auto input = ScriptedService::make("org.zentrovia.services.mactoremoteinput", {"kdeconnect.mousepad.echo"},
                                       {"kdeconnect.mousepad.request"});
    world.services->add(input);
    auto device = liveDevice(world, "Pixel & <i>Co</i>", true, {"kdeconnect.mousepad.request", "kdeconnect.mousepad.echo"});
    open();
    input->offers = {{1, "Control Remote Device", ""}};
    auto& vm = window->viewModel();
    vm.setActionPanel(Panel{device->id(), Panel::Kind::control});
    settle();
    auto* panel = window->view().rightColumn()->findChild<ControlPanelView*>();
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->showsCapturing());
    EXPECT_EQ(panel->statusText(), QStringLiteral("Not controlling Pixel & <i>Co</i> right now"));
    auto* status = panel->findChild<QLabel*>(QStringLiteral("controlStatus"));
    EXPECT_TRUE(status->text().contains(QStringLiteral("Pixel &amp; &lt;i&gt;Co&lt;/i&gt;"))) << status->text().toStdString();
    QStringList caps;
    for (auto* cap : panel->findChildren<KeyCap*>()) caps << cap->label();
    EXPECT_EQ(caps, (QStringList{QStringLiteral("ALT"), QStringLiteral("ESC")}));

    // The capture starts: the service offers stop and announces it.
    input->offers = {{2, "Stop Input Capture", ""}};
    NotificationCenter::defaultCenter().post(MacToRemoteInputService::captureStateChangedNotification, nullptr,
                                             Json{{"capturing", true}});
    settle();
    ASSERT_EQ(window->view().rightColumn()->findChild<ControlPanelView*>(), panel) << "the same panel redraws";
    EXPECT_TRUE(panel->showsCapturing());
    EXPECT_EQ(panel->statusText(), QStringLiteral("Pixel & <i>Co</i> is being controlled"));
    EXPECT_EQ(panel->findChildren<KeyCap*>().size(), 2);

    // Closing the panel leaves the capture alone.
    panel->findChild<QPushButton*>(QStringLiteral("panelClose"))->click();
    settle();
    EXPECT_FALSE(vm.actionPanel());
    EXPECT_EQ(input->performed(1) + input->performed(2), 0);

    // Opened again, then the capture ends: the panel goes.
    vm.setActionPanel(Panel{device->id(), Panel::Kind::control});
    settle();
    input->offers = {{1, "Control Remote Device", ""}};
    NotificationCenter::defaultCenter().post(MacToRemoteInputService::captureStateChangedNotification, nullptr,
                                             Json{{"capturing", false}});
    settle();
    EXPECT_FALSE(vm.actionPanel());
    EXPECT_EQ(window->view().rightContent(), QStringLiteral("activity"));
}

}  // namespace
}  // namespace orbilane
