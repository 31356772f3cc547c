// The status services through the program's own application: orbilane-testhost on host 0 of a
// private network with a power supply tree of the test's own and a fake UPower on a private
// system bus, the link harness as the phone on host 1, and a fake notification server on a
// session bus of the test's own. Clipboard both ways (never a one-time code), battery both
// ways, find my device both ways and the phone's connectivity report.

#include "AvahiHost.h"
#include "FakeNotificationServer.h"
#include "FakeUPower.h"
#include "PrivateDBus.h"
#include "TestHostWithPhone.h"

#include <gtest/gtest.h>

#include <QtCore/qnamespace.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeNotificationServer;
using Json = nlohmann::json;

constexpr auto patience = 30s;

class StatusServicesTestHostTest : public testing::TestHostWithPhoneTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_.running());
        server_ = std::make_unique<FakeNotificationServer>(session_.address(),
                                                           std::vector<std::string>{"actions", "body", "persistence"});
        ASSERT_TRUE(server_->ready());
        systemBus_ = testing::PrivateSystemBus::start("status");
        ASSERT_TRUE(systemBus_);
        upower_ = std::make_unique<testing::FakeUPower>(systemBus_->address());
        ASSERT_TRUE(upower_->ready());

        const std::string types = "kdeconnect.clipboard,kdeconnect.battery,kdeconnect.findmyphone.request,";
        testing::TestHostWithPhone::Setup setup;
        setup.label = "status-host";
        setup.phoneName = "Pixel <b>7</b>";
        setup.phoneFlags = {"--incoming-capabilities",
                            types + "kdeconnect.battery.request,kdeconnect.connectivity_report.request",
                            "--outgoing-capabilities", types + "kdeconnect.connectivity_report,kdeconnect.notification"};
        setup.hostFlags = {"--report-ringing", "--power-supply",
                           (testing::TestHostWithPhone::rootFor(setup.label) / "power_supply").string()};
        setup.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session_.address(),
                             "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_->address()};
        setup.prepare = [this](const fs::path& root) {
            root_ = root;
            fs::create_directories(root_ / "power_supply" / "BAT0");
            setBattery(80, "Discharging");
        };
        startPair(std::move(setup));
    }

    void setBattery(int capacity, const std::string& status) {
        std::ofstream(root_ / "power_supply" / "BAT0" / "capacity") << capacity << "\n";
        std::ofstream(root_ / "power_supply" / "BAT0" / "status") << status << "\n";
    }

    // The next packet of this type that reached the phone.
    std::optional<Json> packetOnPhone(const std::string& type, std::chrono::milliseconds wait = patience) {
        return testing::servicePacket(*phone_, type, wait);
    }
    void phoneSends(const std::string& type, const Json& body) {
        ASSERT_TRUE(phone_->command("send " + Json{{"type", type}, {"body", body}}.dump()));
        ASSERT_TRUE(phone_->waitForEvent("sent", {{"type", type}}, patience));
    }
    // Asks the host until `done` holds for its answer line.
    std::optional<Json> poll(const std::string& command, const std::string& event,
                             const std::function<bool(const Json&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!host_->command(command)) return std::nullopt;
            auto line = host_->waitForEvent(event, Json::object(), patience);
            if (!line) return std::nullopt;
            if (done(*line)) return line;
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    testing::PrivateDBus session_;
    std::unique_ptr<FakeNotificationServer> server_;
    std::unique_ptr<testing::PrivateSystemBus> systemBus_;
    std::unique_ptr<testing::FakeUPower> upower_;
};

TEST_F(StatusServicesTestHostTest, ClipboardsSyncBothWaysButNeverAOneTimeCode) {
    phoneSends("kdeconnect.clipboard", {{"content", "from the phone"}});
    EXPECT_TRUE(poll("clipboard", "clipboard", [](const Json& line) { return line["text"] == "from the phone"; }));
    EXPECT_TRUE(poll("activity", "activity", [](const Json& line) {
        return !line["entries"].empty() && line["entries"][0]["text"] == "Clipboard synced from Pixel <b>7</b>";
    }));

    // A copy on the desktop reaches the phone.
    ASSERT_TRUE(host_->command("copy copied on the desktop"));
    auto copied = packetOnPhone("kdeconnect.clipboard");
    ASSERT_TRUE(copied);
    EXPECT_EQ((*copied)["body"], (Json{{"content", "copied on the desktop"}}));

    // A one-time code the desktop copies from a mirrored message stays here.
    phoneSends("kdeconnect.notification", {{"id", "otp"},
                                           {"appName", "Messages"},
                                           {"ticker", "Your code"},
                                           {"title", "Bank"},
                                           {"text", "Your code is 314159"},
                                           {"actions", {"Copy \"314159\""}}});
    EXPECT_TRUE(poll("clipboard", "clipboard", [](const Json& line) { return line["text"] == "314159"; }));
    EXPECT_FALSE(packetOnPhone("kdeconnect.clipboard", 2s)) << "a one-time code was sent to the phone";
    // The next ordinary copy still goes.
    ASSERT_TRUE(host_->command("copy after the code"));
    auto after = packetOnPhone("kdeconnect.clipboard");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["body"]["content"], "after the code");
}

// A burst of the phone's notifications shows its first few, then the latest in place of the
// rest: not one desktop notification a packet.
TEST_F(StatusServicesTestHostTest, AFloodOfThePhonesNotificationsShowsAFewAndThenTheLatest) {
    constexpr int flood = 300;
    for (int i = 0; i < flood; ++i) {
        const Json body = {{"id", "n" + std::to_string(i)}, {"appName", "Chat"}, {"ticker", "Ann: hello"},
                           {"title", "Ann"}, {"text", "flood " + std::to_string(i)}};
        ASSERT_TRUE(phone_->command("send " + Json{{"type", "kdeconnect.notification"}, {"body", body}}.dump()));
    }
    const std::string last = "flood " + std::to_string(flood - 1);
    ASSERT_TRUE(server_->waitForNotify(
        [&](const FakeNotificationServer::Notification& n) { return n.body.find(last) != std::string::npos; },
        patience));
    std::size_t shown = 0;
    for (const auto& n : server_->notifies()) shown += n.summary.rfind("Chat | ", 0) == 0;
    EXPECT_LE(shown, 40u);
}

TEST_F(StatusServicesTestHostTest, BatteryGoesBothWays) {
    // Set up: the phone is asked, and its low battery warns on the desktop.
    auto request = packetOnPhone("kdeconnect.battery.request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["body"], (Json{{"request", true}}));
    phoneSends("kdeconnect.battery", {{"currentCharge", 9}, {"isCharging", false}, {"thresholdEvent", 0}});
    auto warning = server_->waitForNotify(
        [](const FakeNotificationServer::Notification& n) {
            return n.body.find("9% of battery remaining") != std::string::npos;
        },
        patience);
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->summary.find("Pixel <b>7</b>"), std::string::npos);
    EXPECT_NE((warning->summary + "\n" + warning->body).find("Low Battery"), std::string::npos);

    // The desktop answers the phone's request from its power supply tree...
    phoneSends("kdeconnect.battery.request", {{"request", true}});
    auto answer = packetOnPhone("kdeconnect.battery");
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["body"], (Json{{"currentCharge", 80}, {"isCharging", false}, {"thresholdEvent", 0}}));

    // ...and reports a change UPower announces.
    setBattery(12, "Discharging");
    upower_->change(2);
    auto report = packetOnPhone("kdeconnect.battery");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["body"], (Json{{"currentCharge", 12}, {"isCharging", false}, {"thresholdEvent", 1}}));

    auto statuses = poll("statuses " + phoneId_, "statuses", [](const Json& line) { return !line["battery"].is_null(); });
    ASSERT_TRUE(statuses);
    EXPECT_EQ((*statuses)["battery"], (Json{{"currentCharge", 9}, {"isCharging", false}}));
}

TEST_F(StatusServicesTestHostTest, FindMyDeviceRingsBothWays) {
    phoneSends("kdeconnect.findmyphone.request", Json::object());
    auto shown = host_->waitForEvent("ringWindow", {{"shown", true}}, patience);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["title"], "Find My Device");
    EXPECT_EQ((*shown)["subtitle"], "Pixel <b>7</b> is looking for this device");
    EXPECT_TRUE((*shown)["flags"].get<int>() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(host_->waitForEvent("sound", {{"playing", true}}, patience));

    ASSERT_TRUE(host_->command("stop-ringing"));
    EXPECT_TRUE(host_->waitForEvent("sound", {{"playing", false}}, patience));
    EXPECT_TRUE(host_->waitForEvent("ringWindow", {{"shown", false}, {"by", "program"}}, patience));

    // "Find My Device" rings the phone.
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.findmyphone 0"));
    auto ring = packetOnPhone("kdeconnect.findmyphone.request");
    ASSERT_TRUE(ring);
    EXPECT_EQ((*ring)["body"], Json::object());
}

TEST_F(StatusServicesTestHostTest, ThePhonesConnectivityReportIsKept) {
    auto request = packetOnPhone("kdeconnect.connectivity_report.request");
    ASSERT_TRUE(request);
    phoneSends("kdeconnect.connectivity_report",
               {{"signalStrengths",
                 {{"2", {{"networkType", "5G"}, {"signalStrength", 4}}},
                  {"1", {{"networkType", "LTE"}, {"signalStrength", 3}}}}}});
    auto statuses =
        poll("statuses " + phoneId_, "statuses", [](const Json& line) { return !line["connectivity"].is_null(); });
    ASSERT_TRUE(statuses);
    EXPECT_EQ((*statuses)["connectivity"], (Json{{"networkType", "LTE"}, {"signalStrength", 3}}));
}

}  // namespace
}  // namespace orbilane
