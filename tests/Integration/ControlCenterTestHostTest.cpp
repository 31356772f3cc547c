// The control center end to end: orbilane-testhost (the program's App) on host 0 of a private
// network with an Xvfb of the test's own and a fake notification server, the link harness as a
// paired phone on host 1, and orbilane-testrelay beside the test host. The window lists the
// phone with its link, "Test Connection" reaches it, switching "Ping" off stores the switch
// and silences the phone's next ping, a dropped link reads "not reachable", and the relay
// switched on to the test relay reads "Online".

#include "PrivateXvfb.h"
#include "TestHostWithPhone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto hostPatience = testing::TestHostWithPhone::patience;

class ControlCenterTestHostTest : public testing::TestHostWithPhoneTest {
protected:
    void SetUp() override {
        if (!xvfb_.running()) GTEST_SKIP() << "no Xvfb";
        ASSERT_TRUE(session_.running());
        server_ = std::make_unique<testing::FakeNotificationServer>(session_.address(),
                                                                    std::vector<std::string>{"actions", "body"});
        ASSERT_TRUE(server_->ready());
        testing::TestHostWithPhone::Setup setup;
        setup.label = "control-center";
        setup.phoneFlags = {"--incoming-capabilities", "kdeconnect.ping", "--outgoing-capabilities", "kdeconnect.ping"};
        setup.unset = {"WAYLAND_DISPLAY"};
        setup.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session_.address(), "DISPLAY=" + xvfb_.display(),
                             "QT_QPA_PLATFORM=xcb"};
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

    testing::PrivateXvfb xvfb_;
    testing::PrivateDBus session_;
    std::unique_ptr<testing::FakeNotificationServer> server_;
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

}  // namespace
}  // namespace orbilane
