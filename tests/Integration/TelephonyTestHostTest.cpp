// Calls and text messages end to end: orbilane-testhost (the App with its notification center,
// presenter, telephony service and compose window) on host 0 of a private network, the link
// harness as the phone on host 1, and a fake notification server on the test's own session
// bus, where the test plays the user.

#include "TestHostWithPhone.h"

#include <functional>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

class TelephonyTestHostTest : public testing::TestHostWithPhoneAndNotificationsTest {
protected:
    TelephonyTestHostTest()
        : TestHostWithPhoneAndNotificationsTest("telephony-host", "kdeconnect.telephony.request,kdeconnect.sms.request",
                               "kdeconnect.telephony") {}

    void phoneSends(const Json& body) { TestHostWithPhoneAndNotificationsTest::phoneSends(body, "kdeconnect.telephony"); }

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
    EXPECT_EQ((*reply)["body"],
              (Json{{"sendSms", true}, {"phoneNumber", "+1 555 0101"}, {"messageBody", "on my way"}}));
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
        EXPECT_EQ((*request)["body"],
                  (Json{{"sendSms", true}, {"phoneNumber", number}, {"messageBody", "dinner at 8?"}}));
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
