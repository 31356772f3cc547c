// The control center end to end: orbilane-testhost (the program's App) on host 0 of a private
// network with an Xvfb of the test's own and a fake notification server, the link harness as a
// paired phone on host 1, and orbilane-testrelay beside the test host. The window lists the
// phone with its link, "Test Connection" reaches it, switching "Ping" off stores the switch
// and silences the phone's next ping, a dropped link reads "not reachable", and the relay
// switched on to the test relay reads "Online". With a phone taking shares and remote input,
// files dropped on the send panel (through its handlers, and dragged from another program over
// XDND) and one chosen with "Browse for files" reach the phone byte-identical, the activity list
// shows the sends, and the control panel follows a capture that Alt+Escape (XTest) ends.

#include "Core/Devices/ServiceManager.h"
#include "HarnessProcess.h"
#include "PrivateXvfb.h"
#include "TestHostWithPhone.h"
#include "XTestDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto hostPatience = testing::TestHostWithPhone::patience;

class ControlCenterHost : public testing::TestHostWithPhoneTest {
protected:
    ControlCenterHost(std::string label, std::vector<std::string> phoneFlags)
        : label_(std::move(label)), phoneFlags_(std::move(phoneFlags)) {}

    void SetUp() override {
        if (!xvfb_.running()) GTEST_SKIP() << "no Xvfb";
        ASSERT_TRUE(session_.running());
        server_ = std::make_unique<testing::FakeNotificationServer>(session_.address(),
                                                                    std::vector<std::string>{"actions", "body"});
        ASSERT_TRUE(server_->ready());
        testing::TestHostWithPhone::Setup setup;
        setup.label = label_;
        setup.phoneFlags = phoneFlags_;
        setup.unset = {"WAYLAND_DISPLAY"};
        setup.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session_.address(), "DISPLAY=" + xvfb_.display(),
                             "QT_QPA_PLATFORM=xcb", "XDG_SESSION_TYPE=x11"};
        startPair(std::move(setup));
    }

    // The window's state after `command` ("cc ..."), once `until` holds for it (or hostPatience ends).
    std::optional<Json> controlCenter(const std::string& command, const std::function<bool(const Json&)>& until = {}) {
        const auto deadline = std::chrono::steady_clock::now() + hostPatience;
        std::optional<Json> last;
        do {
            if (!host_->command(command)) return std::nullopt;
            last = host_->waitForEvent("controlCenter", Json::object(), hostPatience);
            if (!last || !until || until(*last)) return last;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return last;
    }

    // The test host's settings file, once it holds `key`.
    std::optional<Json> storedSetting(const std::string& key) {
        const fs::path file = root_ / "desktop" / "config" / "org.zentrovia.Orbilane.json";
        const auto deadline = std::chrono::steady_clock::now() + hostPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(file);
            auto values = Json::parse(in, nullptr, false);
            if (values.is_object() && values.contains(key)) return values[key];
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // The window open with the phone connected.
    void openWithPhone() {
        ASSERT_TRUE(host_->command("window control-center"));
        ASSERT_TRUE(host_->waitForEvent("window", {{"name", "controlCenter"}, {"visible", true}}));
        ASSERT_TRUE(controlCenter("cc model", [](const Json& state) {
            return state["devices"].size() == 1 && state["devices"][0].value("status", "") == "connected";
        }));
    }

    const std::string label_;
    const std::vector<std::string> phoneFlags_;
    testing::PrivateXvfb xvfb_;
    testing::PrivateDBus session_;
    std::unique_ptr<testing::FakeNotificationServer> server_;
};

class ControlCenterTestHostTest : public ControlCenterHost {
protected:
    ControlCenterTestHostTest()
        : ControlCenterHost("control-center", {"--incoming-capabilities", "kdeconnect.ping", "--outgoing-capabilities",
                                               "kdeconnect.ping"}) {}
};

TEST_F(ControlCenterTestHostTest, ThePhonesPageRunsItsFunctionsAndSwitchesItsServices) {
    ASSERT_TRUE(host_->command("window control-center"));
    ASSERT_TRUE(host_->waitForEvent("window", {{"name", "controlCenter"}, {"visible", true}}));
    auto shown = controlCenter("cc model", [&](const Json& state) {
        return state["devices"].size() == 1 && state["devices"][0].value("status", "") == "connected";
    });
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["title"], "DEVICES · 1");
    ASSERT_EQ((*shown)["devices"].size(), 1u) << shown->dump();
    EXPECT_EQ((*shown)["devices"][0]["deviceId"], phoneId_);
    EXPECT_EQ((*shown)["devices"][0]["name"], "Pixel");
    EXPECT_EQ((*shown)["devices"][0]["badges"], Json::array({"wifi"}));
    EXPECT_EQ((*shown)["detail"], "device");
    EXPECT_EQ((*shown)["relay"], "Off");

    // "Test Connection" reaches the phone.
    auto pressed = controlCenter("cc press Test Connection");
    ASSERT_TRUE(pressed);
    EXPECT_FALSE(host_->eventsMatching("error", {{"command", "cc"}}).size()) << host_->dump();
    EXPECT_TRUE(pair_->packetOnPhone("kdeconnect.ping"));

    // "Ping" off: stored for this phone alone; its next ping shows nothing, while one sent after
    // switching it on again does.
    auto switched = controlCenter("cc switch ping off");
    ASSERT_TRUE(switched);
    EXPECT_EQ(storedSetting("org/zentrovia/services/ping/" + phoneId_), (Json{{"isEnabled", false}}));
    EXPECT_EQ((*switched)["tab"], "plugins");
    ASSERT_TRUE(pair_->phoneSends("kdeconnect.ping", {{"message", "while off"}}));
    ASSERT_TRUE(controlCenter("cc switch ping on"));
    EXPECT_EQ(storedSetting("org/zentrovia/services/ping/" + phoneId_), (Json{{"isEnabled", true}}));
    ASSERT_TRUE(pair_->phoneSends("kdeconnect.ping", {{"message", "while on"}}));
    EXPECT_TRUE(server_->waitForNotify(
        [](const auto& n) { return n.body.find("while on") != std::string::npos; }, hostPatience));
    for (const auto& notification : server_->notifies()) EXPECT_EQ(notification.body.find("while off"), std::string::npos);
}

TEST_F(ControlCenterTestHostTest, ADroppedLinkReadsNotReachableAndTheRelayComesOnline) {
    auto relay = pair_->runOnHost(0, ORBILANE_TESTRELAY_PATH, {"--listen", "127.0.0.1:0", "--dial-timeout", "5"},
                                  "relay");
    ASSERT_TRUE(relay);
    auto listening = relay->waitForEvent("listening");
    ASSERT_TRUE(listening) << relay->dump();
    const std::string endpoint = "127.0.0.1:" + std::to_string(listening->at("port").get<int>());

    ASSERT_TRUE(host_->command("window control-center"));
    ASSERT_TRUE(controlCenter("cc model", [](const Json& state) { return state["devices"].size() == 1; }));
    ASSERT_TRUE(controlCenter("cc relay-server " + endpoint));
    EXPECT_EQ(storedSetting("relayHost"), Json(endpoint));
    auto online = controlCenter("cc switch relay on", [](const Json& state) { return state["relay"] == "Online"; });
    ASSERT_TRUE(online);
    EXPECT_EQ((*online)["relay"], "Online") << relay->dump();

    // The phone goes away: its row stays, not reachable, without links.
    phone_->command("quit");
    ASSERT_TRUE(phone_->waitForExit(hostPatience));
    auto away = controlCenter("cc model", [](const Json& state) {
        return state["devices"].size() == 1 && state["devices"][0].value("status", "") == "not reachable";
    });
    ASSERT_TRUE(away);
    EXPECT_EQ((*away)["devices"][0]["status"], "not reachable") << away->dump();
    EXPECT_EQ((*away)["devices"][0]["badges"], Json::array());
    EXPECT_EQ((*away)["detail"], "device");
}

// Qt ends the program when its X server goes away, while its bus and network threads still
// run and log: every log line, down to the last, names the program whole.
TEST_F(ControlCenterTestHostTest, ItsLogStaysReadableWhenItsXServerGoesAway) {
    ASSERT_TRUE(host_->command("window control-center"));
    ASSERT_TRUE(controlCenter("cc model", [](const Json& state) {
        return state["devices"].size() == 1 && state["devices"][0].value("status", "") == "connected";
    }));
    xvfb_.stop();
    ASSERT_TRUE(host_->waitForExit(hostPatience)) << host_->dump();
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\dT.*)");
    static const std::regex logLine(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z org\.zentrovia\.Orbilane\[[a-z]+\] [a-z]+: .*)");
    std::istringstream lines(host_->stderrText());
    int logged = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line, stamped)) continue;
        ++logged;
        EXPECT_TRUE(std::regex_match(line, logLine)) << line;
    }
    EXPECT_GT(logged, 0);
}

std::string panelBytes(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 251);
    return bytes;
}

// The phone takes shares and remote input: the send and control panels.
class ControlCenterPanelsTestHostTest : public ControlCenterHost {
protected:
    ControlCenterPanelsTestHostTest()
        : ControlCenterHost("cc-panels", {"--incoming-capabilities",
                                          "kdeconnect.share.request,kdeconnect.mousepad.request,kdeconnect.mousepad.echo",
                                          "--outgoing-capabilities", "kdeconnect.share.request,kdeconnect.mousepad.request"}) {}

    fs::path outgoingFile(const std::string& name, const std::string& bytes) {
        fs::create_directories(root_ / "outbox");
        const fs::path path = root_ / "outbox" / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // The phone's next saved payload, with the SHA-256 it computed.
    std::optional<Json> payloadOnPhone() { return phone_->waitForEvent("payload", Json::object(), 60s); }
    // The SHA-256 lines of the phone's next `count` payloads (fewer when they do not come).
    std::set<std::string> payloadHashesOnPhone(int count) {
        std::set<std::string> hashes;
        for (int i = 0; i < count; ++i) {
            auto payload = payloadOnPhone();
            if (!payload) break;
            hashes.insert((*payload)["sha256"].get<std::string>());
        }
        return hashes;
    }

    // The next mousepad request that reached the phone.
    std::optional<Json> mousepadOnPhone() {
        auto line = phone_->waitFor(
            [&](const Json& line) {
                return line.value("event", "") == "servicePacket" &&
                       line["packet"].value("type", "") == "kdeconnect.mousepad.request";
            },
            hostPatience);
        return line ? std::optional<Json>((*line)["packet"]["body"]) : std::nullopt;
    }

    static std::vector<std::string> rowTexts(const Json& state) {
        std::vector<std::string> texts;
        for (const auto& row : state["column"].value("rows", Json::array())) texts.push_back(row.value("text", ""));
        return texts;
    }

};

TEST_F(ControlCenterPanelsTestHostTest, DroppedAndBrowsedFilesReachThePhoneAndTheControlPanelFollowsACapture) {
    openWithPhone();
    if (HasFatalFailure()) return;

    // "Send Files" opens the send panel.
    auto send = controlCenter("cc press Send Files");
    ASSERT_TRUE(send);
    EXPECT_EQ((*send)["column"]["kind"], "send") << send->dump();
    EXPECT_EQ((*send)["column"]["title"], "Send files");
    EXPECT_EQ((*send)["column"]["subtitle"], "to Pixel");
    EXPECT_EQ((*send)["column"]["hint"], "They land in Downloads on Pixel.");

    // Two files dropped: each reaches the phone whole.
    const std::map<std::string, std::string> sent = {{"first.bin", panelBytes(300 * 1024, 1)},
                                                     {"second-file.txt", panelBytes(5000, 2)}};
    ASSERT_TRUE(controlCenter("cc drop " + outgoingFile("first.bin", sent.at("first.bin")).string() + " " +
                              outgoingFile("second-file.txt", sent.at("second-file.txt")).string()));
    EXPECT_TRUE(host_->eventsMatching("error").empty()) << host_->dump();
    std::set<std::string> expected, names;
    for (const auto& [name, bytes] : sent) expected.insert(StableHashing::sha256(bytes));
    EXPECT_EQ(payloadHashesOnPhone(2), expected) << phone_->dump();
    for (const auto& packet : phone_->eventsMatching("servicePacket")) {
        if (packet["packet"].value("type", "") == "kdeconnect.share.request") {
            names.insert(packet["packet"]["body"].value("filename", ""));
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"first.bin", "second-file.txt"}));

    // Closed, the column lists both sends, newest first.
    auto activity = controlCenter("cc close", [](const Json& state) { return rowTexts(state).size() >= 2; });
    ASSERT_TRUE(activity);
    EXPECT_EQ((*activity)["right"], "activity");
    const auto rows = rowTexts(*activity);
    ASSERT_GE(rows.size(), 2u) << activity->dump();
    EXPECT_EQ(rows[0], "Sending second-file.txt to Pixel");
    EXPECT_EQ(rows[1], "Sending first.bin to Pixel");
    EXPECT_EQ(host_->eventsMatching("activityEntry", {{"text", "Sending first.bin to Pixel"}, {"kind", 2}}).size(), 1u);

    // "Browse for files" with the picker answered sends a third.
    ASSERT_TRUE(controlCenter("cc press Send Files"));
    ASSERT_TRUE(controlCenter("cc browse"));
    ASSERT_TRUE(host_->waitForEvent("picker", Json::object(), hostPatience));
    const std::string third = panelBytes(70 * 1024, 3);
    ASSERT_TRUE(host_->command("pick " + outgoingFile("third.bin", third).string()));
    auto payload = payloadOnPhone();
    ASSERT_TRUE(payload) << phone_->dump();
    EXPECT_EQ((*payload)["sha256"], StableHashing::sha256(third));

    // "Control Remote Device" captures this display for the phone; the panel says so.
    auto control = controlCenter("cc press Control Remote Device",
                                 [](const Json& state) { return state["column"].value("capturing", false); });
    ASSERT_TRUE(control);
    EXPECT_EQ((*control)["column"]["kind"], "control") << control->dump();
    EXPECT_EQ((*control)["column"]["status"], "Pixel is being controlled");
    EXPECT_EQ((*control)["column"]["keyCaps"], Json::array({"ALT", "ESC"}));
    auto opened = mousepadOnPhone();
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, (Json{{"controlling", true}}));

    // Alt+Escape ends it: the phone is told, the panel goes, the list's top line says so.
    testing::XTestDevice keyboard(xvfb_.display());
    ASSERT_TRUE(keyboard.ready());
    keyboard.keyDown(0xffe9, true);  // Alt_L
    keyboard.key(0xff1b);            // Escape
    keyboard.keyDown(0xffe9, false);
    auto closed = mousepadOnPhone();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, (Json{{"controlling", false}}));
    auto after = controlCenter("cc model", [](const Json& state) {
        const auto texts = rowTexts(state);
        return state["right"] == "activity" && !texts.empty() && texts[0] == "Stopped controlling Pixel";
    });
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["right"], "activity") << after->dump();
    ASSERT_FALSE(rowTexts(*after).empty());
    EXPECT_EQ(rowTexts(*after)[0], "Stopped controlling Pixel");
}

// A real drag and drop over XDND: a Qt drag source on the same Xvfb offers two files, XTest
// presses on it, moves onto the send panel's drop area and lets go.
TEST_F(ControlCenterPanelsTestHostTest, FilesDraggedFromAnotherProgramReachThePhone) {
    openWithPhone();
    if (HasFatalFailure()) return;
    auto send = controlCenter("cc press Send Files");
    ASSERT_TRUE(send);
    ASSERT_EQ((*send)["column"]["kind"], "send") << send->dump();
    const auto area = (*send)["column"]["dropArea"];
    const int targetX = area[0].get<int>() + area[2].get<int>() / 2;
    const int targetY = area[1].get<int>() + area[3].get<int>() / 2;

    const std::string one = panelBytes(40 * 1024, 4), two = panelBytes(9000, 5);
    auto source = testing::HarnessProcess::start(
        "/usr/bin/env",
        {"-u", "WAYLAND_DISPLAY", "DISPLAY=" + xvfb_.display(), "QT_QPA_PLATFORM=xcb", ORBILANE_DRAGSOURCE_PATH,
         outgoingFile("dragged-one.bin", one).string(), outgoingFile("dragged-two.bin", two).string()},
        "dragsource");
    ASSERT_TRUE(source);
    auto ready = source->waitForEvent("ready", Json::object(), hostPatience);
    ASSERT_TRUE(ready) << source->dump();

    testing::XTestDevice mouse(xvfb_.display());
    ASSERT_TRUE(mouse.ready());
    const int fromX = (*ready)["x"].get<int>() + 40, fromY = (*ready)["y"].get<int>() + 40;
    mouse.moveTo(fromX, fromY);
    std::this_thread::sleep_for(100ms);
    mouse.buttonDown(1, true);
    // In steps, as a hand moves: the drag begins, crosses the screen and hovers over the area.
    constexpr int steps = 30;
    for (int i = 1; i <= steps; ++i) {
        mouse.moveTo(fromX + (targetX - fromX) * i / steps, fromY + (targetY - fromY) * i / steps);
        std::this_thread::sleep_for(20ms);
    }
    mouse.moveTo(targetX + 3, targetY + 3);
    std::this_thread::sleep_for(300ms);
    mouse.buttonDown(1, false);

    auto dragged = source->waitForEvent("dragged", Json::object(), hostPatience);
    ASSERT_TRUE(dragged) << source->dump();
    EXPECT_EQ((*dragged)["action"], 1) << "taken as a copy";
    EXPECT_EQ(payloadHashesOnPhone(2), (std::set<std::string>{StableHashing::sha256(one), StableHashing::sha256(two)}))
        << host_->dump() << source->dump();
}

}  // namespace
}  // namespace orbilane
