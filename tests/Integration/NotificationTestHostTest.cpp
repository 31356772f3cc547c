// Notification mirroring and ping through the program's own application: orbilane-testhost (the
// App with its desktop notification center, presenter and services) on host 0 of a private
// network, the link harness as the phone on host 1, and a fake notification server on a
// session bus of the test's own, where the test plays the user. NotificationPhoneTest keeps
// the reconnection sync, which needs the virtual clock.

#include "TestHostWithPhone.h"

#include <QImage>

namespace orbilane {
namespace {

namespace fs = std::filesystem;

class NotificationTestHostTest : public testing::TestHostWithPhoneAndNotificationsTest {
protected:
    NotificationTestHostTest()
        : TestHostWithPhoneAndNotificationsTest("notif-host",
                               "kdeconnect.notification,kdeconnect.notification.request,"
                               "kdeconnect.notification.reply,kdeconnect.notification.action,kdeconnect.ping",
                               "kdeconnect.notification,kdeconnect.ping") {}

    void phoneSends(const Json& body, const std::string& type = "kdeconnect.notification") {
        TestHostWithPhoneAndNotificationsTest::phoneSends(body, type);
    }
    static Json notification(const std::string& id, const std::string& text, Json extra = Json::object()) {
        Json body = {{"id", id}, {"appName", "Chat"}, {"ticker", text}, {"title", "Ann"}, {"text", text},
                     {"isClearable", true}};
        body.update(extra);
        return body;
    }
};

TEST_F(NotificationTestHostTest, ThePhonesNotificationsAreShownAnsweredAndWithdrawn) {
    // Set up: the phone is asked for all its notifications.
    auto request = packetOnPhone("kdeconnect.notification.request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["body"], (Json{{"request", true}}));

    // Buttons, a reply id and the icon as payload.
    QImage icon(4, 2, QImage::Format_ARGB32);
    icon.fill(Qt::green);
    const fs::path iconFile = root_ / "icon.png";
    ASSERT_TRUE(icon.save(QString::fromStdString(iconFile.string()), "PNG"));
    ASSERT_TRUE(phone_->command(
        "send-payload " + iconFile.string() + " " +
        Json{{"type", "kdeconnect.notification"},
             {"body", notification("n1", "hello",
                                   {{"requestReplyId", "r-1"}, {"payloadHash", "abc123"},
                                    {"actions", {"Reply", "Open", "Mute"}}})}}
            .dump()));
    auto shown = notifyWithBody("hello");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->summary, "Chat | Pixel");
    EXPECT_EQ(shown->body, "Ann\nhello");
    EXPECT_EQ(shown->actionLabel("inline-reply"), "Reply");
    EXPECT_EQ(shown->actionLabel("action_1"), "Open");
    EXPECT_EQ(shown->actionLabel("action_2"), "Mute");
    EXPECT_EQ(shown->actionLabel("Dismiss"), "Dismiss");
    auto image = shown->hint("image-data");
    ASSERT_TRUE(image) << "the icon came over the payload";
    EXPECT_EQ(image->items().at(0), DBusValue(std::int32_t{4}));
    EXPECT_EQ(image->items().at(1), DBusValue(std::int32_t{2}));

    // A typed reply, a button and Dismiss reach the phone.
    server_->reply(shown->id, "on my way");
    auto reply = packetOnPhone("kdeconnect.notification.reply");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["body"], (Json{{"requestReplyId", "r-1"}, {"message", "on my way"}}));

    phoneSends(notification("n2", "second", {{"actions", {"Open"}}}));
    auto second = notifyWithBody("second");
    ASSERT_TRUE(second);
    server_->invokeAction(second->id, "action_1");
    auto action = packetOnPhone("kdeconnect.notification.action");
    ASSERT_TRUE(action);
    EXPECT_EQ((*action)["body"], (Json{{"action", "Open"}, {"key", "n2"}}));

    phoneSends(notification("n3", "third"));
    auto third = notifyWithBody("third");
    ASSERT_TRUE(third);
    server_->invokeAction(third->id, "Dismiss");
    auto cancel = packetOnPhone("kdeconnect.notification.request");
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["body"], (Json{{"cancel", "n3"}}));

    // The phone's own withdrawal closes it on the desktop.
    phoneSends(notification("n4", "fourth"));
    auto fourth = notifyWithBody("fourth");
    ASSERT_TRUE(fourth);
    phoneSends({{"id", "n4"}, {"isCancel", true}});
    EXPECT_TRUE(server_->waitForClose(fourth->id, patience));
}

TEST_F(NotificationTestHostTest, PingsGoBothWays) {
    phoneSends({{"message", "are you there?"}}, "kdeconnect.ping");
    auto ping = notifyWithBody("are you there?");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->summary, "Pixel");
    EXPECT_TRUE(server_->waitForClose(ping->id, patience)) << "the ping's notification goes after a while";

    // "Test Connection", as the control center will run it.
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.ping 0"));
    ASSERT_TRUE(host_->waitForEvent("performed", {{"deviceId", phoneId_}}));
    auto received = packetOnPhone("kdeconnect.ping");
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["body"]["message"], "Device was pinged for testing connection status!");
}

}  // namespace
}  // namespace orbilane
