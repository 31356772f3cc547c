// Notification mirroring and ping through the program's own application: orbilane-testhost (the
// App with its desktop notification center, presenter and services) on host 0 of a private
// network, the link harness as the phone on host 1, and a fake notification server on a
// session bus of the test's own, where the test plays the user. NotificationPhoneTest keeps
// the reconnection sync, which needs the virtual clock.

#include "FakeNotificationServer.h"
#include "HarnessProcess.h"
#include "Netns.h"
#include "NetnsProcesses.h"
#include "PrivateDBus.h"

#include <gtest/gtest.h>

#include <QImage>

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

class NotificationTestHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        net_ = testing::NetnsNetwork::create(2);
        if (!net_) GTEST_SKIP() << "network namespaces are not available here";
        ASSERT_TRUE(session_.running());
        server_ = std::make_unique<FakeNotificationServer>(
            session_.address(), std::vector<std::string>{"actions", "body", "inline-reply", "persistence"});
        ASSERT_TRUE(server_->ready());
        root_ = fs::temp_directory_path() / ("orbilane-notif-host-" + std::to_string(::getpid()));
        fs::create_directories(root_);

        phone_ = start(1, ORBILANE_LINKHARNESS_PATH,
                       {"--home", (root_ / "phone").string(), "--name", "Pixel", "--lan", "--no-mdns", "--auto-accept",
                        "--type", "phone", "--incoming-capabilities",
                        "kdeconnect.notification,kdeconnect.notification.request,kdeconnect.notification.reply,"
                        "kdeconnect.notification.action,kdeconnect.ping",
                        "--outgoing-capabilities", "kdeconnect.notification,kdeconnect.ping"},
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
        testing::quitAll({host_.get(), phone_.get()}, HasFailure());
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    std::unique_ptr<HarnessProcess> start(int index, const std::string& program, std::vector<std::string> args,
                                          const std::string& label) {
        return testing::startOnHost(net_->host(index),
                                    {"DBUS_SESSION_BUS_ADDRESS=" + session_.address(), "QT_QPA_PLATFORM=offscreen",
                                     "ORBILANE_LOG_LEVEL=debug"},
                                    program, args, label);
    }

    // The next packet of this type that reached the phone.
    std::optional<Json> packetOnPhone(const std::string& type) {
        auto line = phone_->waitFor(
            [&](const Json& line) {
                return line.value("event", "") == "servicePacket" && line["packet"].value("type", "") == type;
            },
            patience);
        return line ? std::optional<Json>((*line)["packet"]) : std::nullopt;
    }
    void phoneSends(const Json& body, const std::string& type = "kdeconnect.notification") {
        ASSERT_TRUE(phone_->command("send " + Json{{"type", type}, {"body", body}}.dump()));
    }
    std::optional<Notification> notifyWithBody(const std::string& text) {
        return server_->waitForNotify(
            [&](const Notification& n) { return n.body.find(text) != std::string::npos; }, patience);
    }
    static Json notification(const std::string& id, const std::string& text, Json extra = Json::object()) {
        Json body = {{"id", id}, {"appName", "Chat"}, {"ticker", text}, {"title", "Ann"}, {"text", text},
                     {"isClearable", true}};
        body.update(extra);
        return body;
    }

    std::unique_ptr<testing::NetnsNetwork> net_;
    testing::PrivateDBus session_;
    std::unique_ptr<FakeNotificationServer> server_;
    fs::path root_;
    std::unique_ptr<HarnessProcess> phone_;
    std::unique_ptr<HarnessProcess> host_;
    std::string phoneId_;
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
