// Calls and text messages end to end: orbilane-testhost (the App with its notification center,
// presenter, telephony service and compose window) on host 0 of a private network, the link
// harness as the phone on host 1, and a fake notification server on the test's own session
// bus, where the test plays the user.

#include "FakeNotificationServer.h"
#include "HarnessProcess.h"
#include "Netns.h"
#include "PrivateDBus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeNotificationServer;
using testing::HarnessProcess;
using Json = nlohmann::json;
using Notification = FakeNotificationServer::Notification;

constexpr auto patience = 30s;

class TelephonyTestHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        net_ = testing::NetnsNetwork::create(2);
        if (!net_) GTEST_SKIP() << "network namespaces are not available here";
        ASSERT_TRUE(session_.running());
        server_ = std::make_unique<FakeNotificationServer>(
            session_.address(), std::vector<std::string>{"actions", "body", "inline-reply", "persistence"});
        ASSERT_TRUE(server_->ready());
        root_ = fs::temp_directory_path() / ("orbilane-telephony-host-" + std::to_string(::getpid()));
        fs::create_directories(root_);

        phone_ = start(1, ORBILANE_LINKHARNESS_PATH,
                       {"--home", (root_ / "phone").string(), "--name", "Pixel", "--lan", "--no-mdns", "--auto-accept",
                        "--type", "phone", "--incoming-capabilities", "kdeconnect.telephony.request,kdeconnect.sms.request",
                        "--outgoing-capabilities", "kdeconnect.telephony"},
                       "phone");
        ASSERT_TRUE(phone_);
        auto identity = phone_->waitForEvent("identity");
        ASSERT_TRUE(identity);
        phoneId_ = (*identity)["packet"]["body"]["deviceId"];

        host_ = start(0, ORBILANE_TESTHOST_PATH, {"--home", (root_ / "desktop").string(), "--name", "desktop"},
                      "testhost");
        ASSERT_TRUE(host_);
        ASSERT_TRUE(host_->waitForEvent("device", {{"deviceId", phoneId_}, {"reachable", true}}, 60s));
        ASSERT_TRUE(host_->command("pair " + phoneId_));
        ASSERT_TRUE(host_->waitForEvent("device", {{"deviceId", phoneId_}, {"pairingStatus", "Paired"}}, patience));
    }

    void TearDown() override {
        if (HasFailure()) {
            for (auto* process : {phone_.get(), host_.get()}) {
                if (process) std::cerr << process->dump();
            }
        }
        if (host_) host_->command("quit");
        if (phone_) phone_->command("quit");
        for (auto* process : {host_.get(), phone_.get()}) {
            if (process && !process->waitForExit(10s)) ::kill(process->pid(), SIGKILL);
        }
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    std::unique_ptr<HarnessProcess> start(int index, const std::string& program, std::vector<std::string> args,
                                          const std::string& label) {
        std::vector<std::string> argv = {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + session_.address(),
                                         "QT_QPA_PLATFORM=offscreen", "ORBILANE_LOG_LEVEL=debug", program};
        argv.insert(argv.end(), args.begin(), args.end());
        argv = net_->host(index).wrap(argv);
        const std::string executable = argv.front();
        argv.erase(argv.begin());
        return HarnessProcess::start(executable, argv, label);
    }

    std::optional<Json> packetOnPhone(const std::string& type) {
        auto line = phone_->waitFor(
            [&](const Json& line) {
                return line.value("event", "") == "servicePacket" && line["packet"].value("type", "") == type;
            },
            patience);
        return line ? std::optional<Json>((*line)["packet"]) : std::nullopt;
    }
    void phoneSends(const Json& body) {
        ASSERT_TRUE(phone_->command("send " + Json{{"type", "kdeconnect.telephony"}, {"body", body}}.dump()));
    }
    std::optional<Notification> notifyWithBody(const std::string& text) {
        return server_->waitForNotify(
            [&](const Notification& n) { return n.body.find(text) != std::string::npos; }, patience);
    }
    // The window's state after a command, once `predicate` holds for it.
    std::optional<Json> smsWindowWhere(const std::function<bool(const Json&)>& predicate) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!host_->command("sms-window")) return std::nullopt;
            auto line = host_->waitForEvent("smsWindow", Json::object(), patience);
            if (!line) return std::nullopt;
            if (predicate(*line)) return line;
            // Sends complete on the host's loop: poll again after a short while.
            host_->waitForEvent("pollInterval", Json::object(), 100ms);
        }
        return std::nullopt;
    }

    std::unique_ptr<testing::NetnsNetwork> net_;
    testing::PrivateDBus session_;
    std::unique_ptr<FakeNotificationServer> server_;
    fs::path root_;
    std::unique_ptr<HarnessProcess> phone_;
    std::unique_ptr<HarnessProcess> host_;
    std::string phoneId_;
};

TEST_F(TelephonyTestHostTest, ARingingCallIsMutedAndWithdrawnWhenAnswered) {
    phoneSends({{"event", "ringing"}, {"contactName", "Ann"}, {"phoneNumber", "+1 555 0100"}});
    auto ringing = notifyWithBody("Incoming call from Ann");
    ASSERT_TRUE(ringing);
    EXPECT_EQ(ringing->summary, "Pixel");
    EXPECT_EQ(ringing->actionLabel("mutecall"), "Mute");
    EXPECT_TRUE(ringing->hint("image-data")) << "the Phone image";

    server_->invokeAction(ringing->id, "mutecall");
    auto mute = packetOnPhone("kdeconnect.telephony.request");
    ASSERT_TRUE(mute);
    EXPECT_EQ((*mute)["body"], (Json{{"action", "mute"}}));

    phoneSends({{"event", "ringing"}, {"contactName", "Ann"}});
    auto again = notifyWithBody("Incoming call from Ann");
    ASSERT_TRUE(again);
    phoneSends({{"event", "talking"}});
    EXPECT_TRUE(server_->waitForClose(again->id, patience));
}

TEST_F(TelephonyTestHostTest, SmsPartsBecomeOneNotificationWhoseReplyReachesThePhone) {
    phoneSends({{"event", "sms"}, {"contactName", "Bob"}, {"phoneNumber", "+1 555 0101"}, {"messageBody", "See "}});
    phoneSends({{"event", "sms"}, {"contactName", "Bob"}, {"phoneNumber", "+1 555 0101"}, {"messageBody", "you "}});
    phoneSends({{"event", "sms"}, {"contactName", "Bob"}, {"phoneNumber", "+1 555 0101"}, {"messageBody", "at 8"}});
    auto sms = notifyWithBody("See you at 8");
    ASSERT_TRUE(sms);
    EXPECT_EQ(sms->body, "SMS from Bob\nSee you at 8");
    EXPECT_EQ(sms->actionLabel("inline-reply"), "Reply");

    server_->reply(sms->id, "on my way");
    auto reply = packetOnPhone("kdeconnect.sms.request");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["body"], (Json{{"sendSms", true}, {"phoneNumber", "+1 555 0101"}, {"messageBody", "on my way"}}));
}

TEST_F(TelephonyTestHostTest, SendSmsSendsOneRequestPerRecipientOrKeepsTheWindow) {
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.telephony 0"));
    ASSERT_TRUE(host_->waitForEvent("performed", {{"deviceId", phoneId_}}));
    ASSERT_TRUE(smsWindowWhere([](const Json& w) { return w["visible"] == true; }));

    ASSERT_TRUE(host_->command("sms-fill +15550100,+15550101 dinner at 8?"));
    auto filled = host_->waitForEvent("smsWindow", Json::object(), patience);
    ASSERT_TRUE(filled);
    EXPECT_EQ((*filled)["sendEnabled"], true);
    ASSERT_TRUE(host_->command("sms-send"));
    for (const char* number : {"+15550100", "+15550101"}) {
        auto request = packetOnPhone("kdeconnect.sms.request");
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["body"], (Json{{"sendSms", true}, {"phoneNumber", number}, {"messageBody", "dinner at 8?"}}));
    }
    EXPECT_TRUE(smsWindowWhere([](const Json& w) { return w["visible"] == false; })) << "closed once both went out";

    // Unpaired while composing: nothing goes out, the window stays with its text and an alert.
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.telephony 0"));
    ASSERT_TRUE(host_->waitForEvent("performed", {{"deviceId", phoneId_}}));
    ASSERT_TRUE(host_->command("sms-fill +15550102 are you there?"));
    ASSERT_TRUE(host_->waitForEvent("smsWindow", Json::object(), patience));
    ASSERT_TRUE(host_->command("unpair " + phoneId_));
    ASSERT_TRUE(host_->waitForEvent("device", {{"deviceId", phoneId_}, {"pairingStatus", "Unpaired"}}, patience));
    ASSERT_TRUE(host_->command("sms-send"));
    auto kept = smsWindowWhere([](const Json& w) { return w["alert"].is_string(); });
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["visible"], true);
    EXPECT_EQ((*kept)["recipients"], Json::array({"+15550102"}));
    EXPECT_EQ((*kept)["body"], "are you there?");
    EXPECT_NE((*kept)["alert"].get<std::string>().find("+15550102"), std::string::npos);
}

}  // namespace
}  // namespace orbilane
