// The control center in each of its states, drawn on the test X server, read back and saved as
// build/screenshots/control-center-<state>.png for a person to look at. A test fails when the
// window crashes, is not drawn or is nearly empty.

#include "ControlCenterWorld.h"
#include "ManualMainQueue.h"
#include "RecordingUrlOpener.h"
#include "ScreenshotSupport.h"
#include "ScriptedFileSystem.h"
#include "UI/Browser/AndroidBrowserView.h"
#include "UI/ControlCenter/ControlCenterWindowController.h"
#include "UI/ControlCenter/DeviceDetailView.h"
#include "UiTestSupport.h"

#include <QPushButton>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using namespace testing;
using Panel = ControlCenterViewModel::ActionPanel;

enum class ControlCenterState { empty, actions, settingsRelayOff, settingsRelayOn, unpaired, unreachable, confirmation, connecting,
                   browser, displayPanel, remoteDesktopPanel };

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

    void addServices() {
        const std::set<std::string> ping{"kdeconnect.ping"};
        services = {
            ScriptedService::make("org.zentrovia.services.share", {"kdeconnect.share.request"},
                                  {"kdeconnect.share.request"},
                                  {{0, "Send Files", "Send files to Pixel <b>8</b>"}}),
            ScriptedService::make("org.zentrovia.services.ping", ping, ping,
                                  {{0, "Test Connection", "Send a ping to the device and show it when it arrives"}}),
            ScriptedService::make("org.zentrovia.services.findmyphone", {}, {"kdeconnect.findmyphone.request"},
                                  {{0, "Find My Device", "Ring the device, even when it is on silent, until you find "
                                                         "it; a long description that needs more than two lines"}}),
            ScriptedService::make("org.zentrovia.services.telephony", {"kdeconnect.telephony"},
                                  {"kdeconnect.sms.request"}, {{0, "Send SMS", "Write a text message"}}),
            remoteDisplayService({{0, "Use as Display", "Use this device as an extra display"}}),
            ScriptedService::make("org.zentrovia.services.battery", {"kdeconnect.battery"}, {"kdeconnect.battery"}),
        };
        for (auto& s : services) world->services->add(s);
    }

    std::unique_ptr<ControlCenterWindowController> make(ControlCenterState state) {
        addServices();
        const std::set<std::string> types = {"kdeconnect.share.request", "kdeconnect.ping",
                                             "kdeconnect.findmyphone.request", "kdeconnect.telephony",
                                             "kdeconnect.sms.request", "kdeconnect.remotedisplay.request",
                                             "kdeconnect.battery"};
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
            case ControlCenterState::displayPanel: model.setActionPanel(Panel{phone->id(), Panel::Kind::display}); break;
            case ControlCenterState::remoteDesktopPanel: model.setActionPanel(Panel{phone->id(), Panel::Kind::remoteDesktop}); break;
        }
        return w;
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
    if (GetParam().state == ControlCenterState::confirmation) {
        window->view().devicePage()->confirmUnpair();
        processQtEvents();
        shown = window->view().devicePage()->unpairConfirmation();
        ASSERT_TRUE(shown);
    }
    const QImage image = grabFromServer(*shown);
    ASSERT_FALSE(image.isNull()) << "the window was never drawn";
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
                      ControlCenterShot{"remote-desktop-panel", ControlCenterState::remoteDesktopPanel}),
    [](const auto& info) { return testNameOf(info.param.name); });

}  // namespace
}  // namespace orbilane
