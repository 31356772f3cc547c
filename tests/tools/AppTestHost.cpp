// orbilane-testhost: the tray program's application (the same App, services, transports and
// windows) driven from stdin, reporting as JSON event lines on stdout. It is the desktop side
// of end-to-end tests, with orbilane-linkharness as the phone. tests/tools/README.md documents
// its flags, commands and events. It runs the LAN transport: start it only inside a network
// namespace the test made.

#include "Core/Devices/Device.h"
#include "Core/Lan/ConnectionProvider.h"
#include "ControlCenterCommands.h"
#include "EventLines.h"
#include "Orbilane/App.h"
#include "Orbilane/ApplicationMain.h"
#include "Platform/NotificationCenter.h"
#include "RunCommandHostCommands.h"
#include "Services/RemoteDisplay/RemoteDisplayService.h"
#include "SmsWindowCommands.h"
#include "StatusServiceProbes.h"
#include "Platform/SysfsPowerSource.h"
#include "TestHostBrowser.h"
#include "TestHostShare.h"
#include "UI/QtAlertPresenter.h"
#include "UI/QtDesktopShareConsent.h"
#include "UI/StatusBarMenuController.h"
#include "WindowCommands.h"

#include <QAbstractButton>
#include <QAction>
#include <QMessageBox>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

using testing::deviceIds;
using testing::deviceJson;
using testing::emitEvent;

constexpr const char* usage =
    "usage: orbilane-testhost --home DIR [--name NAME] [--auto-accept]\n"
    "                         [--power-supply DIR] [--report-ringing] [--relay-dial-interval MS]\n"
    "stdin commands: devices | pair ID | accept ID | unpair ID | actions ID | action ID SERVICE ACTION |\n"
    "                window control-center [ID] | window welcome | window preferences | window about |\n"
    "                ui welcome-page N | ui rows|press|info welcome|preferences [ID] |\n"
    "                menu | announce | wake | pick [FILE..] | statuses ID | clipboard | copy TEXT | activity |\n"
    "                viewer | viewer-close | viewer-watchdog SILENCE UNDECODABLE | consent ID allow|deny |\n"
    "                sms-window | sms-fill NUMBER[,NUMBER...] TEXT | sms-send |\n"
    "                run-commands [add JSON] | command-menu ID [choose N] |\n"
    "                cc model | cc select ID | cc press TITLE | cc switch NAME on|off |\n"
    "                cc relay-server TEXT | cc tab actions|plugins | stop-ringing | quit\n"
    "See tests/tools/README.md.\n";

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

void commandError(const std::string& verb, const std::string& message) {
    emitEvent("error", {{"command", verb}, {"message", message}});
}

Json windowJson(const std::string& name, const QWidget* window) {
    Json fields = {{"name", name}, {"visible", window && window->isVisible()}};
    if (window) fields["title"] = window->windowTitle().toStdString();
    if (auto* controlCenter = qobject_cast<const ControlCenterWindowController*>(window)) {
        const auto& selected = controlCenter->viewModel().selectedDeviceId();
        fields["selectedDeviceId"] = selected ? Json(*selected) : Json();
    }
    return fields;
}

class TestHost {
public:
    TestHost(App& app, bool autoAccept, testing::ReportingRingWindow* ring = nullptr)
        : app_(app), autoAccept_(autoAccept), ring_(ring), runCommands_(app), controlCenter_(app) {
        // Each entry once it is in the log; every insertion puts exactly one at the top.
        activityObservation_ = ActivityLog::shared().observe([] {
            const auto& entry = ActivityLog::shared().entries().front();
            emitEvent("activityEntry",
                      {{"text", entry.text}, {"kind", static_cast<int>(entry.kind)}, {"time", entry.time}});
        });
    }

    App::Events events() {
        App::Events events;
        events.deviceStateChanged = [](const std::shared_ptr<Device>& device) {
            emitEvent("device", deviceJson(device));
        };
        events.pairingRequested = [this](const std::shared_ptr<Device>& device) {
            emitEvent("pairingRequest", {{"deviceId", device->id()},
                                         {"verificationCode", testing::optionalString(device->verificationCode())}});
            if (autoAccept_) device->acceptPairing();
        };
        events.refreshed = [this] { emitEvent("refresh", {{"validDevices", deviceIds(app_.validDevices())}}); };
        events.windowShown = [this](const std::string& name) { emitEvent("window", windowJson(name, window(name))); };
        return events;
    }

    void command(const std::string& line) {
        const auto args = words(line);
        if (args.empty()) return;
        const std::string& verb = args[0];
        if (verb == "quit") return app_.quit();
        if (verb == "devices") return listDevices();
        if (verb == "menu") return listMenu();
        if (verb == "announce") {
            NotificationCenter::defaultCenter().post(ConnectionProvider::broadcastAnnouncementNotification);
            return;
        }
        if (verb == "wake") {
            app_.wake();
            emitEvent("woke");
            return;
        }
        if (verb == "window") return openWindow(args);
        if (verb == "ui") return testing::runWindowCommand(app_, args);
        if (testing::smsWindowCommand(line)) return;
        if (statusCommand(verb, line)) return;
        if (runCommands_.handles(verb)) return runCommands_.command(args, line);
        if (controlCenter_.handles(verb)) return controlCenter_.command(args, line);
        if (verb == "pick") return picker_ ? picker_->answer({args.begin() + 1, args.end()}) : void();
        if (verb == "consent") return answerConsent(args);
        if (verb == "viewer") return reportViewers();
        if (verb == "viewer-close") return closeViewers();
        if (verb == "viewer-watchdog") return setViewerWatchdog(args);
        if (verb != "pair" && verb != "accept" && verb != "unpair" && verb != "actions" && verb != "action") {
            return commandError(verb, "unknown command");
        }
        if (args.size() < 2) return commandError(verb, "expected a device id");
        auto device = app_.deviceManager()->device(args[1]);
        if (!device) return commandError(verb, "no device " + args[1]);
        if (verb == "pair") return device->requestPairing();
        if (verb == "accept") return device->acceptPairing();
        if (verb == "unpair") return device->unpair();
        if (verb == "actions") return listActions(device);
        performAction(device, args);
    }

private:
    QWidget* window(const std::string& name) const {
        if (name == "controlCenter") return app_.controlCenterWindow();
        if (name == "welcome") return app_.welcomeWindow();
        if (name == "preferences") return app_.preferencesWindow();
        if (name == "about") return app_.aboutWindow();
        return nullptr;
    }

    void listDevices() {
        const auto& manager = *app_.deviceManager();
        emitEvent("devices", {{"unpaired", deviceIds(manager.unpairedDevices())},
                              {"paired", deviceIds(manager.pairedDevices())},
                              {"pairedReachable", deviceIds(manager.pairedReachableDevices())},
                              {"unavailable", deviceIds(manager.unavailableDevices())},
                              {"valid", deviceIds(app_.validDevices())}});
    }

    // The tray menu as it shows when opened.
    void listMenu() {
        auto& controller = app_.statusBarMenuController();
        controller.menuNeedsUpdate();
        Json items = Json::array();
        for (QAction* action : controller.menu()->actions()) {
            Json item = {{"text", action->isSeparator() ? "---" : action->text().toStdString()},
                         {"enabled", action->isEnabled()}};
            if (action->isCheckable()) item["checked"] = action->isChecked();
            if (action->data().isValid()) item["deviceId"] = action->data().toString().toStdString();
            items.push_back(item);
        }
        emitEvent("menu", {{"items", items}});
    }

    void openWindow(const std::vector<std::string>& args) {
        const std::string name = args.size() > 1 ? args[1] : "";
        if (name == "control-center") {
            app_.showControlCenter(args.size() > 2 ? std::optional<std::string>(args[2]) : std::nullopt);
        } else if (name == "welcome") {
            app_.showWelcomeWindow();
            // Not shown while a device is paired: say so rather than stay silent.
            if (!app_.welcomeWindow() || !app_.welcomeWindow()->isVisible()) {
                emitEvent("window", windowJson("welcome", app_.welcomeWindow()));
            }
        } else if (name == "preferences") {
            app_.openPreferences();
        } else if (name == "about") {
            app_.showAboutWindow();
        } else {
            commandError("window", "unknown window " + name);
        }
    }

    // Every "… — Remote Desktop" window, with its size and the texts of its visible labels.
    void reportViewers() {
        Json viewers = Json::array();
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->windowTitle().endsWith(QStringLiteral(" — Remote Desktop"))) continue;
            Json labels = Json::array();
            for (auto* label : window->findChildren<QLabel*>()) {
                if (label->isVisible()) labels.push_back(label->text().toStdString());
            }
            viewers.push_back({{"title", window->windowTitle().toStdString()},
                               {"visible", window->isVisible()},
                               {"size", {window->width(), window->height()}},
                               {"labels", labels}});
        }
        emitEvent("viewers", {{"viewers", viewers}});
    }

    // Closes every viewer window as its close button does; prints `viewersClosed`.
    void closeViewers() {
        int closed = 0;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible() || !window->windowTitle().endsWith(QStringLiteral(" — Remote Desktop"))) continue;
            if (window->close()) ++closed;
        }
        emitEvent("viewersClosed", {{"count", closed}});
    }

    // The viewer watchdog's limits in seconds, so a test need not wait the real ones out.
    void setViewerWatchdog(const std::vector<std::string>& args) {
        int silence = 0, undecodable = 0;
        auto service = app_.serviceManager()->service<RemoteDisplayService>();
        if (args.size() < 3 || !service ||
            std::from_chars(args[1].data(), args[1].data() + args[1].size(), silence).ec != std::errc() ||
            std::from_chars(args[2].data(), args[2].data() + args[2].size(), undecodable).ec != std::errc()) {
            return commandError("viewer-watchdog", "expected: viewer-watchdog SILENCE UNDECODABLE");
        }
        service->setViewerWatchdogLimits(std::chrono::seconds(silence), std::chrono::seconds(undecodable));
        emitEvent("viewerWatchdog", {{"silence", silence}, {"undecodable", undecodable}});
    }

    void listActions(const std::shared_ptr<Device>& device) {
        Json actions = Json::array();
        for (const auto& action : app_.deviceManager()->serviceActions(device)) {
            actions.push_back({{"serviceId", action.service ? action.service->id() : ""},
                               {"id", action.id},
                               {"group", action.group},
                               {"title", action.title},
                               {"description", action.description},
                               {"notice", action.service ? action.service->actionNotice(action.id, device) : ""}});
        }
        emitEvent("actions", {{"deviceId", device->id()}, {"actions", actions}});
    }

    // A service action as the control center will run it: only one the device offers now.
    void performAction(const std::shared_ptr<Device>& device, const std::vector<std::string>& args) {
        int id = 0;
        if (args.size() < 4 ||
            std::from_chars(args[3].data(), args[3].data() + args[3].size(), id).ec != std::errc()) {
            return commandError("action", "expected: action DEVICE SERVICE ACTION_ID");
        }
        for (const auto& action : app_.deviceManager()->serviceActions(device)) {
            if (action.service && action.service->id() == args[2] && action.id == id) {
                action.perform();
                emitEvent("performed", {{"deviceId", device->id()}, {"serviceId", args[2]}, {"id", id}});
                return;
            }
        }
        commandError("action", "the device offers no such action");
    }

    // The status services' probes; false when `verb` is none of them.
    bool statusCommand(const std::string& verb, const std::string& line) {
        auto* clipboard = QGuiApplication::clipboard();
        if (verb == "statuses") {
            const auto args = words(line);
            if (args.size() < 2) {
                commandError(verb, "expected a device id");
                return true;
            }
            emitEvent("statuses", testing::statusesJson(app_.serviceManager()->services(), args[1]));
        } else if (verb == "clipboard") {
            emitEvent("clipboard", {{"text", clipboard->text(QClipboard::Clipboard).toStdString()}});
        } else if (verb == "copy") {
            // Another program copies: the rest of the line.
            const auto start = line.find("copy") + 4;
            const auto text = start < line.size() ? line.substr(start + 1) : std::string();
            clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
            emitEvent("copied");
        } else if (verb == "activity") {
            emitEvent("activity", testing::activityJson());
        } else if (verb == "stop-ringing") {
            if (!ring_ || !ring_->pressStop()) commandError(verb, "no ringing window");
        } else {
            return false;
        }
        return true;
    }

    // consent DEVICE allow|deny: the user's answer in the window asking to share the desktop.
    void answerConsent(const std::vector<std::string>& args) {
        if (args.size() < 3 || (args[2] != "allow" && args[2] != "deny")) {
            return commandError("consent", "expected: consent DEVICE allow|deny");
        }
        auto* box = consent_ ? consent_->window(args[1]) : nullptr;
        if (!box) return commandError("consent", "no question is open for " + args[1]);
        const QString title = args[2] == "allow" ? QStringLiteral("Allow") : QStringLiteral("Deny");
        for (auto* button : box->buttons()) {
            if (button->text() != title) continue;
            button->click();
            emitEvent("consent", {{"deviceId", args[1]}, {"answer", args[2]}});
            return;
        }
        commandError("consent", "no such button");
    }

    App& app_;
    const bool autoAccept_;
    testing::ReportingRingWindow* ring_;
    testing::RunCommandHostCommands runCommands_;
    testing::ControlCenterCommands controlCenter_;
    std::shared_ptr<testing::ScriptedFilePicker> picker_;
    ObserverToken activityObservation_;

    std::shared_ptr<QtDesktopShareConsent> consent_;

public:
    void setFilePicker(std::shared_ptr<testing::ScriptedFilePicker> picker) { picker_ = std::move(picker); }
    void setConsent(std::shared_ptr<QtDesktopShareConsent> consent) { consent_ = std::move(consent); }
};

int run(int argc, char** argv) {
    std::optional<std::string> home;
    std::string name;
    bool autoAccept = false;
    bool reportRinging = false;
    std::optional<std::string> powerSupply;
    std::optional<int> relayDialInterval;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (flag == "--auto-accept") {
            autoAccept = true;
            continue;
        }
        if (flag == "--report-ringing") {
            reportRinging = true;
            continue;
        }
        if (flag == "--power-supply" && i + 1 < argc) {
            powerSupply = argv[++i];
            continue;
        }
        if (flag == "--relay-dial-interval" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            int ms = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), ms).ec != std::errc() || ms < 1) {
                std::fprintf(stderr, "bad interval %s\n%s", argv[i], usage);
                return 2;
            }
            relayDialInterval = ms;
            continue;
        }
        if (i + 1 >= argc || (flag != "--home" && flag != "--name")) {
            std::fprintf(stderr, "bad flag %s\n%s", flag.c_str(), usage);
            return 2;
        }
        if (flag == "--home") {
            home = argv[++i];
        } else {
            name = argv[++i];
        }
    }
    if (!home) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(*home, ec);
    ::setenv("ORBILANE_HOME", std::filesystem::absolute(*home).c_str(), 1);
    // Windows open off screen unless the caller chose a display.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication application(argc, argv);
    App::Environment environment;
    environment.hostDeviceName = name;
    if (powerSupply) environment.powerSource = std::make_shared<SysfsPowerSource>(*powerSupply);
    // A test that links through a relay need not wait the 20 s between dials.
    if (relayDialInterval) environment.relayTiming.dialInterval = std::chrono::milliseconds(*relayDialInterval);
    std::shared_ptr<testing::ReportingRingWindow> ring;
    if (reportRinging) {
        ring = std::make_shared<testing::ReportingRingWindow>();
        environment.ringWindow = ring;
        environment.ringSound = std::make_shared<testing::ReportingSoundPlayer>();
    }
    // Opened URLs and picker requests become event lines; `pick` answers the picker.
    auto opener = std::make_shared<testing::RecordingUrlOpenerEvents>();
    auto picker = std::make_shared<testing::ScriptedFilePicker>();
    environment.opener = opener;
    environment.filePicker = picker;
    // "Browse Files" reports its page and alerts as event lines.
    auto browserPages = std::make_shared<testing::ReportingBrowserPages>();
    environment.browserPages = browserPages;
    environment.alerts = std::make_shared<testing::ReportingAlerts>(std::make_shared<QtAlertPresenter>());
    // A device's request to see the desktop is answered with `consent`.
    auto consent = std::make_shared<QtDesktopShareConsent>();
    environment.desktopShareConsent = consent;
    std::unique_ptr<TestHost> host;
    const int status = runApplication(
        std::move(environment),
        {[&](App& app) {
             host = std::make_unique<TestHost>(app, autoAccept, ring.get());
             browserPages->setShown([weak = app.weak_from_this()]() -> std::shared_ptr<BrowserPagePresenter> {
                 auto shown = weak.lock();
                 return shown ? shown->controlCenterWindowController().browserPagePresenter() : nullptr;
             });
             host->setFilePicker(picker);
             host->setConsent(consent);
             app.setEvents(host->events());
         },
         [&](App& app) {
             emitEvent("identity", {{"deviceId", app.config()->hostDeviceId()},
                                    {"deviceName", app.config()->hostDeviceName()}});
             std::thread([queue = MainQueue::main(), raw = host.get()] {
                 testing::readLines([&](std::string line) {
                     queue->post([raw, line = std::move(line)] { raw->command(line); });
                 });
                 // End of input quits, so a host whose driver died does not linger.
                 queue->post([] { QCoreApplication::quit(); });
             }).detach();
         }});
    std::fflush(stdout);
    std::fflush(stderr);
    // The stdin reader may still be blocked in read(); leave without unwinding it.
    std::_Exit(status);
}

}  // namespace
}  // namespace orbilane

int main(int argc, char** argv) { return orbilane::run(argc, argv); }
