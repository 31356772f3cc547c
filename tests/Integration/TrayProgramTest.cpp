// The tray program end to end, on a private network of two hosts with an X server, a session
// bus whose tray host is a fake StatusNotifierWatcher and a system bus with a fake logind. Host
// 1 runs the link harness as the phone. On host 0 the test host first pairs with it; then the
// program starts on that home, registers its tray item, and its menu lists the phone with its
// Wi-Fi badge. A second start shows the alert (answered with xdotool) and quits; Quit in the
// tray menu ends the first with status 0; a later start reuses the stale lock file and SIGTERM
// ends it with status 0. --help and --version answer without starting, also while one runs.
// Under a real window manager (openbox), the control center and Settings, once minimized, come
// back shown and active from the tray menu and from the window shortcuts.

#include "FakeLogind.h"
#include "FakeNotificationServer.h"
#include "ManualMainQueue.h"
#include "Platform/DBus/DBusConnection.h"
#include "Shared/AppDefaultsStore.h"
#include "Shared/DBusShareSignals.h"
#include "FakeStatusNotifierWatcher.h"
#include "PrivateDBus.h"
#include "PrivateXvfb.h"
#include "TestHostWithPhone.h"
#include "WindowManager.h"
#include "XTestDevice.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using testing::DBusMenuNode;
using testing::FakeLogind;
using testing::FakeStatusNotifierWatcher;
using testing::HarnessProcess;
using testing::NetnsNetwork;
using testing::PrivateDBus;
using Json = nlohmann::json;
using namespace std::chrono_literals;

bool haveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

class TrayProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An X server of its own: windows and focus on the shared one belong to other tests too.
        if (!testing::PrivateXvfb::installed() || !haveProgram("xdotool")) {
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        }
        xvfb_.emplace();
        ASSERT_TRUE(xvfb_->running()) << "Xvfb did not start";
        display_ = xvfb_->display();
        net_ = NetnsNetwork::create(2, {.prefixLength = NetnsNetwork::smallSubnet});
        if (!net_) GTEST_SKIP() << "network namespaces are not available here";
        ASSERT_TRUE(session_.running() && system_.running());
        watcher_ = std::make_unique<FakeStatusNotifierWatcher>(session_.address());
        logind_ = std::make_unique<FakeLogind>(system_.address());
        ASSERT_TRUE(watcher_->ready() && logind_->ready());
        root_ = fs::temp_directory_path() / ("orbilane-tray-" + std::to_string(::getpid()));
        fs::create_directories(root_);
    }

    void TearDown() override {
        if (HasFailure()) {
            for (auto* process : {phone_.get(), host_.get(), first_.get(), second_.get(), third_.get()}) {
                if (process) std::cerr << process->dump();
            }
        }
        for (auto* process : {host_.get(), first_.get(), second_.get(), third_.get()}) {
            if (process && !process->waitForExit(0ms)) ::kill(process->pid(), SIGTERM);
        }
        if (phone_) phone_->command("quit");
        for (auto* process : {phone_.get(), host_.get(), first_.get(), second_.get(), third_.get()}) {
            if (process) process->waitForExit(10s);
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // `program` on host `index` with the test's buses and display.
    std::unique_ptr<HarnessProcess> start(int index, const std::string& program, std::vector<std::string> args,
                                          const std::string& label) {
        auto process = testing::startOnHost(net_->host(index),
                                            {"DBUS_SESSION_BUS_ADDRESS=" + session_.address(),
                                             "DBUS_SYSTEM_BUS_ADDRESS=" + system_.address(), "DISPLAY=" + display_,
                                             "ORBILANE_LOG_LEVEL=debug"},
                                            program, args, label);
        EXPECT_TRUE(process) << "could not start " << program;
        return process;
    }

    // The tray program on host 0's home (the environment names the home, as a desktop's would).
    std::unique_ptr<HarnessProcess> startProgram(const std::string& label) {
        return start(0, "/usr/bin/env",
                     {"ORBILANE_HOME=" + (root_ / "alpha").string(), "QT_QPA_PLATFORM=xcb", ORBILANE_PROGRAM_PATH},
                     label);
    }

    // The item's menu once it lists a device entry holding all of `texts`.
    std::optional<DBusMenuNode> waitForMenuEntry(const std::string& item, const std::vector<std::string>& texts,
                                                 std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::optional<DBusMenuNode> menu;
        while (std::chrono::steady_clock::now() < deadline) {
            menu = watcher_->menu(item);
            if (menu) {
                for (const auto& entry : menu->children) {
                    bool all = true;
                    for (const auto& text : texts) all = all && entry.label.find(text) != std::string::npos;
                    if (all) return menu;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        if (menu) {
            for (const auto& label : menu->labels()) std::cerr << "menu entry: " << label << "\n";
        }
        return std::nullopt;
    }

    // Answers the alert of the program with this pid: finds its window by title, gives it the
    // focus and presses Return, which takes its only button.
    bool answerAlert(pid_t pid) {
        const std::string xdotool = "DISPLAY=" + display_ + " timeout 30 xdotool ";
        FILE* search = ::popen((xdotool + "search --sync --onlyvisible --pid " + std::to_string(pid) +
                                " --name '^Orbilane$'")
                                   .c_str(),
                               "r");
        if (!search) return false;
        char line[64] = {};
        const bool found = std::fgets(line, sizeof line, search) != nullptr;
        ::pclose(search);
        const std::string window = std::to_string(std::strtoul(line, nullptr, 10));
        return found && std::system((xdotool + "windowfocus --sync " + window).c_str()) == 0 &&
               std::system((xdotool + "key Return").c_str()) == 0;
    }

    // The hand-off store of host 0's home, as the share program opens it.
    AppDefaultsStore shareStore() const {
        const fs::path config = root_ / "alpha" / "config";
        fs::create_directories(config);
        const std::string suite(AppDefaultsStore::suiteName);
        return AppDefaultsStore(std::make_shared<UserDefaults>(
            config / (suite + ".json"), UserDefaults::CrossProcess{config / (suite + ".lock")}));
    }

    // Announces a hand-off on the test's session bus, as the share program does.
    bool sendHandoffSignal() const {
        return std::system(("dbus-send --bus=" + session_.address() +
                            " --type=signal /org/zentrovia/share org.zentrovia.share.handoff")
                               .c_str()) == 0;
    }

    // A link harness phone on host 1 that takes shared items; its device id.
    std::string startPhone() {
        phone_ = start(1, ORBILANE_LINKHARNESS_PATH,
                       {"--home", (root_ / "beta").string(), "--name", "beta", "--lan", "--no-mdns", "--auto-accept",
                        "--incoming-capabilities", "kdeconnect.share.request"},
                       "phone");
        if (!phone_) return {};
        return testing::harnessDeviceId(*phone_);
    }

    std::optional<testing::PrivateXvfb> xvfb_;
    std::string display_;
    std::unique_ptr<NetnsNetwork> net_;
    PrivateDBus session_;
    PrivateDBus system_;
    std::unique_ptr<FakeStatusNotifierWatcher> watcher_;
    std::unique_ptr<FakeLogind> logind_;
    fs::path root_;
    std::unique_ptr<HarnessProcess> phone_, host_, first_, second_, third_;
};

TEST_F(TrayProgramTest, ListsThePairedPeerKeepsOneInstanceAndQuitsCleanly) {
    phone_ = start(1, ORBILANE_LINKHARNESS_PATH,
                   {"--home", (root_ / "beta").string(), "--name", "beta", "--lan", "--no-mdns", "--auto-accept"},
                   "phone");
    ASSERT_TRUE(phone_);
    const std::string phoneId = testing::harnessDeviceId(*phone_);
    ASSERT_FALSE(phoneId.empty());

    // The home is paired with the phone beforehand, by the same application in the test host.
    host_ = start(0, ORBILANE_TESTHOST_PATH, {"--home", (root_ / "alpha").string(), "--name", "alpha"}, "testhost");
    ASSERT_TRUE(host_);
    ASSERT_TRUE(testing::pairFromHost(*host_, phoneId, 30s));
    // The test host's own view: the tray menu, a window on the device, its actions.
    ASSERT_TRUE(host_->waitForEvent("refresh", {{"validDevices", {phoneId}}}));
    ASSERT_TRUE(host_->command("menu"));
    auto items = host_->waitForEvent("menu");
    ASSERT_TRUE(items);
    EXPECT_TRUE(HarnessProcess::hasFields((*items)["items"][3], {{"text", "beta\tWi-Fi"}, {"deviceId", phoneId}}))
        << (*items)["items"].dump();
    ASSERT_TRUE(host_->command("window control-center " + phoneId));
    EXPECT_TRUE(host_->waitForEvent("window", {{"name", "controlCenter"}, {"selectedDeviceId", phoneId}}));
    // The phone takes pings, so the ping service offers "Test Connection" (id 0) and nothing else.
    ASSERT_TRUE(host_->command("actions " + phoneId));
    auto actions = host_->waitForEvent("actions", {{"deviceId", phoneId}});
    ASSERT_TRUE(actions);
    ASSERT_EQ((*actions)["actions"].size(), 1u) << actions->dump();
    EXPECT_TRUE(HarnessProcess::hasFields((*actions)["actions"][0],
                                          {{"serviceId", "org.zentrovia.services.ping"}, {"id", 0},
                                           {"title", "Test Connection"}}));
    ASSERT_TRUE(host_->command("action " + phoneId + " org.zentrovia.services.ping 1"));
    EXPECT_TRUE(host_->waitForEvent("error", {{"command", "action"}}));
    ASSERT_TRUE(host_->command("quit"));
    ASSERT_EQ(host_->waitForExit(30s), 0);

    // The tray program registers its item; the menu lists the phone, linked over the LAN.
    first_ = startProgram("orbilane");
    ASSERT_TRUE(first_);
    auto item = watcher_->waitForItem(0, 30s);
    ASSERT_TRUE(item) << "no StatusNotifierItem registered";
    auto menu = waitForMenuEntry(*item, {"beta", "Wi-Fi"}, 60s);
    ASSERT_TRUE(menu) << "the menu never listed the phone with its Wi-Fi badge";
    EXPECT_EQ(menu->children.front().label, "Control Center");
    ASSERT_TRUE(menu->find("Quit Orbilane"));
    // A desktop without BlueZ and avahi-daemon (the test's system bus has neither) is a normal
    // one: their absence is noted, and the links and discovery log no error at such a start.
    for (const char* absent : {"Bluetooth LE unavailable", "does not support BLE", "mDNS browser failed",
                               "mDNS registration failed"}) {
        EXPECT_TRUE(first_->waitForStderr(absent, 10s)) << absent;
    }
    std::istringstream logged(first_->stderrText());
    for (std::string line; std::getline(logged, line);) {
        EXPECT_EQ(line.find("[network] error: "), std::string::npos) << line;
    }

    // A second start shows the alert and quits; the first keeps running.
    second_ = startProgram("second");
    ASSERT_TRUE(second_);
    ASSERT_TRUE(answerAlert(second_->pid())) << "no alert window from the second instance";
    EXPECT_EQ(second_->waitForExit(30s), 0);
    EXPECT_TRUE(second_->waitForStderr("Another instance holds the lock", 5s));
    EXPECT_FALSE(first_->waitForExit(0ms));
    EXPECT_TRUE(watcher_->menu(*item));

    // --help and --version answer at once while it runs, with no alert and no second start.
    for (const char* option : {"--version", "--help"}) {
        auto asked = start(0, "/usr/bin/env",
                           {"ORBILANE_HOME=" + (root_ / "alpha").string(), "QT_QPA_PLATFORM=xcb",
                            ORBILANE_PROGRAM_PATH, option},
                           option);
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->waitForExit(15s), 0) << option;
        EXPECT_FALSE(asked->malformedLines().empty()) << option << ": printed nothing";
        EXPECT_EQ(asked->stderrText().find("Another instance"), std::string::npos) << asked->stderrText();
    }
    EXPECT_FALSE(first_->waitForExit(0ms));

    // Quit in the tray menu ends it with status 0.
    const auto* quit = menu->find("Quit Orbilane");
    ASSERT_TRUE(watcher_->clickMenuItem(*item, quit->id));
    EXPECT_EQ(first_->waitForExit(30s), 0);

    // The lock file it leaves is reused; SIGTERM ends the next one with status 0 too.
    third_ = startProgram("third");
    ASSERT_TRUE(third_);
    ASSERT_TRUE(watcher_->waitForItem(1, 30s)) << "the next start registered no item";
    ASSERT_EQ(::kill(third_->pid(), SIGTERM), 0);
    EXPECT_EQ(third_->waitForExit(30s), 0);
    EXPECT_TRUE(third_->waitForStderr("Terminating", 0ms));
}

// Minimized (Ctrl+M, or through the window manager as a task bar does), a window stays out of
// sight until something shows it: then it is mapped again, in front and active, whichever way
// it is asked for. Read from openbox itself: the window's WM_STATE and _NET_ACTIVE_WINDOW.
TEST_F(TrayProgramTest, AMinimizedWindowComesBackInFrontFromTheTrayTheShortcutsAndASecondStart) {
    testing::WindowManager wm(display_);
    if (!testing::WindowManager::installed()) GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(wm.running()) << "openbox did not start managing windows";
    testing::XTestDevice keyboard(display_);
    ASSERT_TRUE(keyboard.ready());
    using State = testing::WindowManager::State;
    // Ctrl and a key, into the window that has the keyboard.
    const auto pressCtrl = [&](std::uint32_t keysym) {
        constexpr std::uint32_t control = 0xffe3;  // XK_Control_L
        keyboard.keyDown(control, true);
        keyboard.key(keysym);
        keyboard.keyDown(control, false);
    };
    constexpr std::uint32_t keyM = 0x6d, keyComma = 0x2c, key0 = 0x30;

    first_ = startProgram("orbilane");
    ASSERT_TRUE(first_);
    auto item = watcher_->waitForItem(0, 30s);
    ASSERT_TRUE(item) << "no StatusNotifierItem registered";
    auto menu = watcher_->menu(*item);
    ASSERT_TRUE(menu);
    const auto* controlCenterItem = menu->find("Control Center");
    const auto* settingsItem = menu->find("Settings");
    ASSERT_TRUE(controlCenterItem && settingsItem) << ::testing::PrintToString(menu->labels());
    const auto inFront = [&](testing::WindowManager::Window window) {
        return wm.waitUntil([&] { return wm.inFront(window); });
    };
    const auto iconic = [&](testing::WindowManager::Window window) {
        return wm.waitUntil([&] { return wm.state(window) == State::iconic; });
    };

    // Tray › Control Center opens it in front; maximized, then minimized through the window
    // manager, the same item brings it back maximized.
    ASSERT_TRUE(watcher_->clickMenuItem(*item, controlCenterItem->id));
    const auto center = wm.waitForWindow("Control Center — Orbilane");
    ASSERT_TRUE(center) << wm.describe();
    ASSERT_TRUE(inFront(*center)) << wm.describe();
    wm.maximize(*center);
    ASSERT_TRUE(wm.waitUntil([&] { return wm.maximized(*center); })) << wm.describe();
    wm.iconify(*center);
    ASSERT_TRUE(iconic(*center)) << wm.describe();
    ASSERT_TRUE(watcher_->clickMenuItem(*item, controlCenterItem->id));
    EXPECT_TRUE(inFront(*center)) << "tray › Control Center left it minimized\n" << wm.describe();
    EXPECT_TRUE(wm.maximized(*center)) << wm.describe();

    // Tray › Settings… the same, minimized with Ctrl+M this time.
    ASSERT_TRUE(watcher_->clickMenuItem(*item, settingsItem->id));
    const auto settings = wm.waitForWindow("Settings");
    ASSERT_TRUE(settings) << wm.describe();
    ASSERT_TRUE(inFront(*settings)) << wm.describe();
    pressCtrl(keyM);
    ASSERT_TRUE(iconic(*settings)) << "Ctrl+M left it shown\n" << wm.describe();
    ASSERT_TRUE(watcher_->clickMenuItem(*item, settingsItem->id));
    EXPECT_TRUE(inFront(*settings)) << "tray › Settings… left it minimized\n" << wm.describe();

    // Ctrl+0 in Settings brings the minimized control center back, and Ctrl+, in the control
    // center the minimized Settings.
    wm.iconify(*center);
    ASSERT_TRUE(iconic(*center)) << wm.describe();
    ASSERT_TRUE(inFront(*settings)) << wm.describe();
    pressCtrl(key0);
    EXPECT_TRUE(inFront(*center)) << "Ctrl+0 left it minimized\n" << wm.describe();
    wm.iconify(*settings);
    ASSERT_TRUE(iconic(*settings)) << wm.describe();
    ASSERT_TRUE(inFront(*center)) << wm.describe();
    pressCtrl(keyComma);
    EXPECT_TRUE(inFront(*settings)) << "Ctrl+, left it minimized\n" << wm.describe();

    // Opening the program again while every window is minimized (the welcome window of the
    // first start too): the running copy brings the control center back, and the second start
    // still says it runs already.
    const auto welcome = wm.waitForWindow("Welcome to Orbilane");
    ASSERT_TRUE(welcome) << wm.describe();
    wm.iconify(*welcome);
    ASSERT_TRUE(iconic(*welcome)) << wm.describe();
    wm.iconify(*settings);
    ASSERT_TRUE(iconic(*settings)) << wm.describe();
    wm.iconify(*center);
    ASSERT_TRUE(iconic(*center)) << wm.describe();
    second_ = startProgram("second");
    ASSERT_TRUE(second_);
    EXPECT_TRUE(wm.waitUntil([&] { return wm.state(*center) == State::normal; }))
        << "a second start left it minimized\n" << wm.describe();
    ASSERT_TRUE(answerAlert(second_->pid())) << "no alert window from the second instance";
    EXPECT_EQ(second_->waitForExit(30s), 0);
    EXPECT_TRUE(inFront(*center)) << wm.describe();
    EXPECT_EQ(wm.state(*settings), State::iconic) << wm.describe();

    ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
    EXPECT_EQ(first_->waitForExit(30s), 0);
}

// A scripted hand-off: the store written and the signal sent as the share program does. The
// test host's share service sends the text and the file to the phone and, once the file's
// upload has ended, reports "success", written before the status signal. The program does the
// same with the next one; once it quits, the share program reads a dead heartbeat and no
// devices.
TEST_F(TrayProgramTest, TakesAShareHandOffAndLeavesADeadHeartbeatAtQuit) {
    const std::string phoneId = startPhone();
    ASSERT_FALSE(phoneId.empty());
    host_ = start(0, ORBILANE_TESTHOST_PATH,
                  {"--home", (root_ / "alpha").string(), "--name", "alpha"}, "testhost");
    ASSERT_TRUE(host_);
    ASSERT_TRUE(host_->waitForEvent("device", {{"deviceId", phoneId}, {"reachable", true}}, 60s));
    ASSERT_TRUE(host_->command("pair " + phoneId));
    ASSERT_TRUE(host_->waitForEvent("refresh", {{"validDevices", {phoneId}}}, 30s));

    auto store = shareStore();
    EXPECT_GT(store.appLastHeartbeat(), 0.0);
    ASSERT_EQ(store.reachableDevices().size(), 1u);
    EXPECT_EQ(store.reachableDevices().front().at("id"), phoneId);

    // The status signal, and what the store held when it came.
    auto queue = std::make_shared<testing::ManualMainQueue>();
    auto bus = DBusConnection::openAddress(session_.address());
    ASSERT_TRUE(bus);
    DBusShareSignals shareSignals(std::move(bus).value());
    std::optional<std::string> statusAtSignal;
    auto token = shareSignals.observe(ShareSignal::status, queue, [&] {
        const auto statuses = store.transferStatuses();
        const auto it = statuses.find(phoneId);
        statusAtSignal = it == statuses.end() ? std::string("none") : it->second;
    });

    const fs::path shared = root_ / "shared.txt";
    std::ofstream(shared) << "a file from the share program";
    ASSERT_TRUE(store.writeHandoff({phoneId, {"file://" + shared.string()}, {"hello from the share program"}}));
    ASSERT_TRUE(sendHandoffSignal());
    const auto sharePacket = [&](const char* key) {
        return phone_->waitFor(
            [key](const Json& line) {
                const std::string event = line.value("event", "");
                return (event == "servicePacket" || event == "packet") &&
                       line["packet"].value("type", "") == "kdeconnect.share.request" &&
                       line["packet"]["body"].contains(key);
            },
            30s);
    };
    auto text = sharePacket("text");
    ASSERT_TRUE(text) << "the phone never got the text";
    EXPECT_EQ((*text)["packet"]["body"], (Json{{"text", "hello from the share program"}}));
    auto file = sharePacket("filename");
    ASSERT_TRUE(file) << "the phone never got the file";
    EXPECT_EQ((*file)["packet"]["body"], (Json{{"filename", "shared.txt"}}));
    auto payload = phone_->waitForEvent("payload", Json::object(), 30s);
    ASSERT_TRUE(payload) << "the phone never fetched the file";
    EXPECT_EQ((*payload)["size"], 29);
    ASSERT_TRUE(queue->runUntil([&] { return statusAtSignal.has_value(); }, 30s)) << "no status signal";
    EXPECT_EQ(*statusAtSignal, "success");
    EXPECT_FALSE(store.takeHandoff().selectedDevice.size()) << "the hand-off was left in the store";
    ASSERT_TRUE(host_->command("quit"));
    ASSERT_EQ(host_->waitForExit(30s), 0);

    // The program: its share service sends the text too.
    first_ = startProgram("orbilane");
    ASSERT_TRUE(first_);
    ASSERT_TRUE(watcher_->waitForItem(0, 30s));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (store.reachableDevices().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(store.reachableDevices().size(), 1u) << "the program never published the phone";
    statusAtSignal.reset();
    ASSERT_TRUE(store.writeHandoff({phoneId, {}, {"from the program"}}));
    ASSERT_TRUE(sendHandoffSignal());
    auto programText = sharePacket("text");
    ASSERT_TRUE(programText) << "the program never sent the text";
    EXPECT_EQ((*programText)["packet"]["body"], (Json{{"text", "from the program"}}));
    ASSERT_TRUE(queue->runUntil([&] { return statusAtSignal.has_value(); }, 30s));
    EXPECT_EQ(*statusAtSignal, "success");

    ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
    EXPECT_EQ(first_->waitForExit(30s), 0);
    EXPECT_EQ(store.appLastHeartbeat(), 0.0);
    EXPECT_TRUE(store.reachableDevices().empty());
}

// --help and --version print and end the program with status 0 before anything starts, and an
// argument it does not take ends it with its usage and status 2: without a display (Qt would
// need one), and leaving the home untouched (no settings, no key).
TEST(TrayProgramCommandLineTest, OptionsAndUnknownArgumentsEndTheProgramWithoutStarting) {
    auto net = NetnsNetwork::create(1, {.prefixLength = NetnsNetwork::smallSubnet});
    if (!net) GTEST_SKIP() << "network namespaces are not available here";
    const fs::path home = fs::temp_directory_path() / ("orbilane-options-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    struct Case {
        const char* option;
        const char* firstLine;
    };
    for (const auto& c : {Case{"--help", "Usage: orbilane [--help] [--version]"}, Case{"-h", "Usage: orbilane"},
                          Case{"--version", "Orbilane " }, Case{"-v", "Orbilane "}}) {
        auto process = testing::startOnHost(net->host(0), {"ORBILANE_HOME=" + home.string(), "DISPLAY=", "WAYLAND_DISPLAY="},
                                            ORBILANE_PROGRAM_PATH, {c.option}, c.option);
        ASSERT_TRUE(process);
        EXPECT_EQ(process->waitForExit(15s), 0) << c.option << "\n" << process->dump();
        const auto lines = process->malformedLines();
        ASSERT_FALSE(lines.empty()) << c.option;
        EXPECT_EQ(lines.front().rfind(c.firstLine, 0), 0u) << lines.front();
        EXPECT_EQ(process->stderrText(), "") << c.option;
    }
    // An argument it does not take: the usage on the error output, status 2, nothing started.
    for (const auto& args : {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"extra"},
                             std::vector<std::string>{"-platform", "offscreen", "--", "extra"}}) {
        auto process = testing::startOnHost(net->host(0), {"ORBILANE_HOME=" + home.string(), "DISPLAY=", "WAYLAND_DISPLAY="},
                                            ORBILANE_PROGRAM_PATH, args, args.front());
        ASSERT_TRUE(process);
        EXPECT_EQ(process->waitForExit(15s), 2) << args.front() << "\n" << process->dump();
        EXPECT_TRUE(process->malformedLines().empty()) << args.front() << ": printed on the output";
        EXPECT_NE(process->stderrText().find("Usage: orbilane [--help] [--version]"), std::string::npos)
            << args.front() << ": " << process->stderrText();
    }
    EXPECT_TRUE(fs::is_empty(home)) << "the program started and wrote to its home";
    fs::remove_all(home);
}

}  // namespace
}  // namespace orbilane
