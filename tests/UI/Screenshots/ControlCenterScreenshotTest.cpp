// The control center in each of its states, drawn on the test X server, read back and saved as
// build/screenshots/control-center-<state>.png for a person to look at. A test fails when the
// window crashes, is not drawn or is nearly empty.

#include "ControlCenterWorld.h"
#include "ManualMainQueue.h"
#include "RecordingActivityLog.h"
#include "RecordingUrlOpener.h"
#include "ScreenshotSupport.h"
#include "ScriptedFileSystem.h"
#include "Services/RunCommand/RunCommandService.h"
#include "UI/Browser/AndroidBrowserView.h"
#include "UI/ControlCenter/SendPanel.h"
#include "UI/ControlCenter/ControlCenterWindowController.h"
#include "UI/ControlCenter/DeviceDetailView.h"
#include "UiTestSupport.h"
#include "Platform/X11VirtualDisplayBackend.h"

#include <QDragEnterEvent>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using namespace testing;
using Panel = ControlCenterViewModel::ActionPanel;

enum class ControlCenterState { empty, actions, settingsRelayOff, settingsRelayOn, unpaired, unreachable, confirmation, connecting,
                   browser, displayPanel, displayPanelTouchesIgnored, remoteDesktopPanel, sendPanel, sendPanelHovered, controlPanel, controlPanelCapturing,
                   activityFull, commandMenu, commandMenuEmpty };

struct ControlCenterShot {
    const char* name;
    ControlCenterState state;
};

void PrintTo(const ControlCenterShot& c, std::ostream* os) { *os << c.name; }

class ControlCenterScreenshotTest : public ::testing::TestWithParam<ControlCenterShot> {
protected:
    void SetUp() override {
        if (!screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
    }
    void TearDown() override {
        window.reset();
        processQtEvents();
    }

    std::unique_ptr<DeviceWorld> world = std::make_unique<DeviceWorld>();
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>();
    std::unique_ptr<ControlCenterWindowController> window;
    std::vector<std::shared_ptr<ScriptedService>> services;
    std::shared_ptr<ManualMainQueue> browserQueue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<RunCommandService> runCommand = RunCommandService::create({world->host, nullptr, nullptr});

    bool capturing = false;
    bool touchesIgnored = false;  // the display runs, and its touches cannot reach it
    RecordingActivityLog activity;
    std::unique_ptr<QMimeData> dragged;

    void addServices() {
        const std::set<std::string> ping{"kdeconnect.ping"};
        auto share = ScriptedShareService::make();
        share->offers = {{0, "Send Files", "Send files to Pixel <b>8</b>"}};
        auto display = remoteDisplayService({{0, "Use as Display", "Use this device as an extra display"}});
        if (touchesIgnored) {
            display->offers = {{1, "Stop Using as Display", "Disconnect the extra display"}};
            display->notices[1] = "Touches from Pixel 8 are ignored: " + std::string(X11VirtualDisplayBackend::noOutputShowsIt);
        }
        services = {
            share,
            ScriptedService::make("org.zentrovia.services.ping", ping, ping,
                                  {{0, "Test Connection", "Send a ping to the device and show it when it arrives"}}),
            ScriptedService::make("org.zentrovia.services.findmyphone", {}, {"kdeconnect.findmyphone.request"},
                                  {{0, "Find My Device", "Ring the device, even when it is on silent, until you find "
                                                         "it; a long description that needs more than two lines"}}),
            ScriptedService::make("org.zentrovia.services.telephony", {"kdeconnect.telephony"},
                                  {"kdeconnect.sms.request"}, {{0, "Send SMS", "Write a text message"}}),
            display,
            ScriptedService::make("org.zentrovia.services.battery", {"kdeconnect.battery"}, {"kdeconnect.battery"}),
            ScriptedService::make("org.zentrovia.services.mactoremoteinput", {"kdeconnect.mousepad.echo"},
                                  {"kdeconnect.mousepad.request"},
                                  {capturing ? ScriptedService::Offer{2, "Stop Input Capture", "Stop sending input"}
                                             : ScriptedService::Offer{1, "Control Remote Device", "Send keyboard and mouse input"}}),
        };
        for (auto& s : services) world->services->add(s);
    }

    std::unique_ptr<ControlCenterWindowController> make(ControlCenterState state) {
        capturing = state == ControlCenterState::controlPanelCapturing;
        touchesIgnored = state == ControlCenterState::displayPanelTouchesIgnored;
        addServices();
        const bool commands = state == ControlCenterState::commandMenu || state == ControlCenterState::commandMenuEmpty;
        if (commands) world->services->add(runCommand);
        std::set<std::string> types = {"kdeconnect.share.request", "kdeconnect.ping",
                                             "kdeconnect.findmyphone.request", "kdeconnect.telephony",
                                             "kdeconnect.sms.request", "kdeconnect.remotedisplay.request",
                                             "kdeconnect.battery", "kdeconnect.mousepad.request"};
        if (commands) types.insert({"kdeconnect.runcommand", "kdeconnect.runcommand.request"});
        std::shared_ptr<Device> phone;
        if (state != ControlCenterState::empty) {
            phone = liveDevice(*world, "Pixel 8", true, types);
            liveDevice(*world, "Galaxy Tab <i>S9</i>", false, types, "tablet");
            world->remembered("Office desktop");
        }
        if (state == ControlCenterState::settingsRelayOn) {
            defaults->set("relayEnabled", true);
            defaults->set("relayHost", "relay.example.org:1790");
        }
        ControlCenterWindowController::Dependencies d;
        d.deviceDataSource = world->manager;
        d.deviceManager = world->manager;
        d.services = world->services;
        d.defaults = defaults;
        d.relayOnline = [state] { return state == ControlCenterState::settingsRelayOn; };
        d.availableScreenSize = QSize(1440, 875);
        d.parts.browser = [this](const std::shared_ptr<FileSystem>& fileSystem, std::function<void()> onBack) {
            AndroidBrowserModel::Environment environment;
            environment.mainQueue = browserQueue;
            environment.opener = std::make_shared<RecordingUrlOpener>();
            auto model = std::make_shared<AndroidBrowserModel>(fileSystem, std::make_shared<UserDefaults>(), environment);
            auto* view = new AndroidBrowserView(std::move(model), std::move(onBack));
            view->setMinimumWidth(AndroidBrowserView::minimumPageWidth);
            return static_cast<QWidget*>(view);
        };
        auto w = std::make_unique<ControlCenterWindowController>(std::move(d));
        auto& model = w->viewModel();
        switch (state) {
            case ControlCenterState::empty:
            case ControlCenterState::actions: break;
            case ControlCenterState::settingsRelayOff:
            case ControlCenterState::settingsRelayOn: w->view().devicePage()->setTab(QStringLiteral("plugins")); break;
            case ControlCenterState::unpaired: model.setSelectedDeviceId(model.devices()[1]->id()); break;
            case ControlCenterState::unreachable: model.setSelectedDeviceId(model.devices()[2]->id()); break;
            case ControlCenterState::confirmation: break;
            case ControlCenterState::connecting: w->presentBrowserConnecting(phone->id(), phone->name(), [] {}); break;
            case ControlCenterState::browser: {
                auto files = std::make_shared<ScriptedFileSystem>(*Url::parse("sftp://kai@10.0.0.2:1739/storage/emulated/0/"),
                                                                  phone->name());
                w->presentBrowserConnecting(phone->id(), phone->name(), [] {});
                w->presentBrowser(files, phone->id());
                processQtEvents();
                std::vector<std::shared_ptr<FileItem>> items;
                for (const auto& [name, folder] : std::vector<std::pair<std::string, bool>>{
                         {"DCIM", true}, {"Download", true}, {"Music", true}, {"notes.txt", false}, {"photo.jpg", false}}) {
                    items.push_back(std::make_shared<FileItem>(
                        files->rootUrl().appendingPathComponent(name, folder), name, "",
                        folder ? FileItemFlags::isDirectory : 0, 120'000, std::nullopt));
                }
                if (!files->loads.empty()) files->answerLoad(0, std::move(items));
                browserQueue->runPending();
                break;
            }
            case ControlCenterState::displayPanel:
            case ControlCenterState::displayPanelTouchesIgnored:
                model.setActionPanel(Panel{phone->id(), Panel::Kind::display});
                break;
            case ControlCenterState::remoteDesktopPanel: model.setActionPanel(Panel{phone->id(), Panel::Kind::remoteDesktop}); break;
            case ControlCenterState::sendPanel:
            case ControlCenterState::sendPanelHovered: model.setActionPanel(Panel{phone->id(), Panel::Kind::send}); break;
            case ControlCenterState::controlPanel:
            case ControlCenterState::controlPanelCapturing: model.setActionPanel(Panel{phone->id(), Panel::Kind::control}); break;
            case ControlCenterState::activityFull: fillActivity(); break;
            case ControlCenterState::commandMenuEmpty: break;
            case ControlCenterState::commandMenu: {
                const Json list = {{"k3", {{"name", "Lock & sleep"}, {"command", "lock"}}},
                                   {"k1", {{"name", "Take a photo"}, {"command", "camera"}}},
                                   {"k2", {{"name", "Turn the volume down a long way before the meeting starts"},
                                           {"command", "volume"}}}};
                runCommand->handleDataPacket(DataPacket("kdeconnect.runcommand", {{"commandList", list.dump()}}), phone,
                                             nullptr);
                break;
            }
        }
        return w;
    }

    // Every kind, short lines and long ones, a name with no spaces to break at.
    void fillActivity() {
        const std::vector<std::pair<std::string, ActivityLog::Kind>> lines = {
            {"Sending holiday-photos-2026-with-a-name-much-longer-than-the-column-is-wide.tar.gz to Pixel 8",
             ActivityLog::Kind::transfer},
            {"Received report.pdf from Pixel 8", ActivityLog::Kind::transfer},
            {"Could not send Projects to Pixel 8", ActivityLog::Kind::warn},
            {"Controlling Pixel 8", ActivityLog::Kind::info},
            {"Using Galaxy Tab S9 as a display; the stream runs over Wi-Fi with H.264 at the standard scale",
             ActivityLog::Kind::success},
            {"Stopped controlling Pixel 8", ActivityLog::Kind::info},
        };
        for (int round = 0; round < 40; ++round) {
            for (const auto& [text, kind] : lines) ActivityLog::record(text, kind);
        }
        world->queue->runPending();
    }
};

TEST_P(ControlCenterScreenshotTest, IsDrawn) {
    window = make(GetParam().state);
    ASSERT_TRUE(window);
    window->show();
    processQtEvents();
    QWidget* shown = window.get();
    const auto state = GetParam().state;
    if (state == ControlCenterState::settingsRelayOff || state == ControlCenterState::settingsRelayOn) {
        // The clipboard and relay cards, at the page's end.
        auto* bar = window->view().devicePage()->verticalScrollBar();
        bar->setValue(bar->maximum());
        processQtEvents();
    }
    if (state == ControlCenterState::sendPanelHovered) {
        auto* area = window->view().rightColumn()->findChild<control_center::DropArea*>();
        ASSERT_TRUE(area);
        dragged = std::make_unique<QMimeData>();
        dragged->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/report.pdf"))});
        QDragEnterEvent enter(area->rect().center(), Qt::CopyAction, dragged.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(area, &enter);
        ASSERT_TRUE(area->isTargeted());
        processQtEvents();
    }
    if (GetParam().state == ControlCenterState::confirmation) {
        window->view().devicePage()->confirmUnpair();
        processQtEvents();
        shown = window->view().devicePage()->unpairConfirmation();
        ASSERT_TRUE(shown);
        // Wide enough that a window manager shows its whole title beside its buttons.
        QFont bold = shown->font();
        bold.setBold(true);
        EXPECT_GE(shown->width(), QFontMetrics(bold).horizontalAdvance(shown->windowTitle()) + 100)
            << shown->windowTitle().toStdString();
    }
    QImage image = grabFromServer(*shown);
    ASSERT_FALSE(image.isNull()) << "the window was never drawn";
    if (state == ControlCenterState::commandMenu || state == ControlCenterState::commandMenuEmpty) {
        // "Run Command" pressed: the window with the menu over it, as the screen shows both.
        auto* page = window->view().devicePage();
        for (auto* button : page->findChildren<control_center::FunctionButton*>()) {
            if (button->title() != QStringLiteral("Run Command")) continue;
            page->ensureWidgetVisible(button);
            processQtEvents();
            button->click();
        }
        QMenu* menu = window->view().devicePage()->commandMenu();
        ASSERT_TRUE(menu) << "no command menu";
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, 10000));
        processQtEvents();
        const QRect area = window->frameGeometry().united(menu->geometry()) & window->screen()->geometry();
        image = window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
        ASSERT_FALSE(image.isNull());
    }
    const auto path = saveScreenshot(image, std::string("control-center-") + GetParam().name);
    std::printf("screenshot: %s\n", path.c_str());
    EXPECT_GE(image.width(), GetParam().state == ControlCenterState::confirmation ? 150 : 1000);
    EXPECT_GE(image.height(), 100);
    // An empty or uniformly filled window has next to nothing; the dark columns with their
    // texts have a little.
    EXPECT_GT(detailShare(image), 0.005) << path;
}

INSTANTIATE_TEST_SUITE_P(
    States, ControlCenterScreenshotTest,
    ::testing::Values(ControlCenterShot{"empty", ControlCenterState::empty}, ControlCenterShot{"actions", ControlCenterState::actions},
                      ControlCenterShot{"settings-relay-off", ControlCenterState::settingsRelayOff},
                      ControlCenterShot{"settings-relay-on", ControlCenterState::settingsRelayOn}, ControlCenterShot{"unpaired", ControlCenterState::unpaired},
                      ControlCenterShot{"unreachable", ControlCenterState::unreachable}, ControlCenterShot{"confirmation", ControlCenterState::confirmation},
                      ControlCenterShot{"connecting", ControlCenterState::connecting}, ControlCenterShot{"browser", ControlCenterState::browser},
                      ControlCenterShot{"display-panel", ControlCenterState::displayPanel},
                      ControlCenterShot{"display-panel-touches-ignored", ControlCenterState::displayPanelTouchesIgnored},
                      ControlCenterShot{"remote-desktop-panel", ControlCenterState::remoteDesktopPanel},
                      ControlCenterShot{"send-panel", ControlCenterState::sendPanel},
                      ControlCenterShot{"send-panel-hovered", ControlCenterState::sendPanelHovered},
                      ControlCenterShot{"control-panel", ControlCenterState::controlPanel},
                      ControlCenterShot{"control-panel-capturing", ControlCenterState::controlPanelCapturing},
                      ControlCenterShot{"activity-full", ControlCenterState::activityFull},
                      ControlCenterShot{"command-menu", ControlCenterState::commandMenu},
                      ControlCenterShot{"command-menu-empty", ControlCenterState::commandMenuEmpty}),
    [](const auto& info) { return testNameOf(info.param.name); });

}  // namespace
}  // namespace orbilane
