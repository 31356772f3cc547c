// The freedesktop notification center against a fake org.freedesktop.Notifications on the
// test's own session bus.

#include "Platform/FreedesktopNotificationCenter.h"

#include "FakeNotificationServer.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "PrivateDBus.h"
#include "Platform/UserNotificationHelper.h"

#include <gtest/gtest.h>

#include <atomic>

namespace orbilane {
namespace {

using testing::FakeNotificationServer;
using Notification = FakeNotificationServer::Notification;
using Json = nlohmann::json;

// Records the responses and answers the presentation choice as told.
struct Delegate : UserNotificationCenterDelegate {
    std::atomic<PresentationOption> presentation{PresentationOption::soundListAndBanner};
    std::atomic<int> asked{0};
    std::vector<UserNotificationResponse> responses;  // main queue only
    PresentationOption willPresent(const UserNotificationRequest&) override {
        ++asked;
        return presentation;
    }
    void didReceive(const UserNotificationResponse& response) override { responses.push_back(response); }
};

// Answers a reply prompt with the text it was given (none: the user gave up).
struct Prompt : NotificationReplyPrompt {
    std::optional<std::string> answer;
    std::vector<std::string> asked;
    void promptForReply(const UserNotificationRequest& request, const UserNotificationAction& action,
                        std::function<void(std::optional<std::string>)> done) override {
        asked.push_back(request.identifier + ":" + action.identifier);
        done(answer);
    }
};

class FreedesktopNotificationCenterTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> capabilities, bool withServer = true) {
        if (withServer) {
            server = std::make_unique<FakeNotificationServer>(bus.address(), std::move(capabilities));
            ASSERT_TRUE(server->ready());
        }
        FreedesktopNotificationCenter::Options options;
        options.connection = bus.connect();
        options.callbackQueue = queue;
        options.replyPrompt = prompt;
        options.decodeImage = [](const std::filesystem::path& path) -> std::optional<NotificationImage> {
            if (path.filename() != "icon.png") return std::nullopt;  // "does not decode"
            return NotificationImage{2, 1, 8, true, 8, 4, std::string(8, '\x7f')};
        };
        center = FreedesktopNotificationCenter::create(std::move(options));
        center->setDelegate(delegate);
        center->setNotificationCategories(
            {{"chat", {{"Reply", "Reply", true, "Send", "Your message here..."}, {"action_1", "Like", false, "", ""},
                       {"Dismiss", "Dismiss", false, "", ""}}}});
    }

    // Posts and waits for the server to get it.
    Notification post(const UserNotificationRequest& request) {
        std::optional<std::optional<UserNotificationError>> outcome;
        center->add(request, [&](std::optional<UserNotificationError> error) { outcome = error; });
        EXPECT_TRUE(queue->runUntil([&] { return outcome.has_value(); }));
        EXPECT_FALSE(outcome && *outcome) << (outcome && *outcome ? (*outcome)->message : "");
        auto notification = server->waitForNotify([&](const Notification& n) { return n.summary == request.title; });
        EXPECT_TRUE(notification);
        return notification.value_or(Notification{});
    }
    std::vector<DeliveredNotification> delivered() {
        std::optional<std::vector<DeliveredNotification>> list;
        center->getDeliveredNotifications([&](std::vector<DeliveredNotification> l) { list = std::move(l); });
        EXPECT_TRUE(queue->runUntil([&] { return list.has_value(); }));
        return list.value_or(std::vector<DeliveredNotification>{});
    }
    std::vector<std::string> deliveredIds() {
        std::vector<std::string> ids;
        for (const auto& n : delivered()) ids.push_back(n.request.identifier);
        return ids;
    }
    static UserNotificationRequest request(std::string id, std::string title = "Chat | Pixel") {
        UserNotificationRequest r;
        r.identifier = std::move(id);
        r.title = std::move(title);
        r.subtitle = "Ann";
        r.body = "hello";
        r.defaultSound = true;
        return r;
    }
    bool waitForResponse(std::size_t count) {
        return queue->runUntil([&] { return delegate->responses.size() >= count; });
    }

    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    testing::PrivateDBus bus;
    std::unique_ptr<FakeNotificationServer> server;
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::shared_ptr<Prompt> prompt = std::make_shared<Prompt>();
    std::shared_ptr<FreedesktopNotificationCenter> center;
};

TEST_F(FreedesktopNotificationCenterTest, ARequestBecomesOneNotifyWithTheMappedHints) {
    start({"actions", "body", "inline-reply"});
    auto silent = request("a", "Silent | Pixel");
    silent.defaultSound = false;
    silent.setUrgency(NotificationUrgency::passive);
    silent.categoryIdentifier = "chat";
    silent.imagePath = "/nowhere/icon.png";
    auto shown = post(silent);
    EXPECT_EQ(shown.appName, "Orbilane");
    EXPECT_EQ(shown.replacesId, 0u);
    EXPECT_EQ(shown.body, "Ann\nhello") << "the subtitle is the body's first line";
    EXPECT_EQ(shown.expireTimeout, -1);
    EXPECT_EQ(shown.hint("urgency"), DBusValue(std::uint8_t{0}));
    EXPECT_EQ(shown.hint("suppress-sound"), DBusValue(true));
    EXPECT_FALSE(shown.hint("sound-name"));
    EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "Open", "inline-reply", "Reply", "action_1", "Like",
                                                       "Dismiss", "Dismiss"}));
    EXPECT_EQ(shown.hint("x-kde-reply-placeholder-text"), DBusValue("Your message here..."));
    auto image = shown.hint("image-data");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->signature(), "(iiibiiay)");

    struct Case {
        NotificationUrgency urgency;
        std::uint8_t byte;
    };
    for (const auto& c : {Case{NotificationUrgency::active, 1}, Case{NotificationUrgency::timeSensitive, 2}}) {
        auto loud = request("u" + std::to_string(c.byte), "Urgency " + std::to_string(c.byte));
        loud.setUrgency(c.urgency);
        loud.imagePath = "/nowhere/broken.png";
        auto made = post(loud);
        EXPECT_EQ(made.hint("urgency"), DBusValue(c.byte));
        EXPECT_EQ(made.hint("sound-name"), DBusValue("message-new-instant"));
        EXPECT_FALSE(made.hint("image-data")) << "an image that does not decode is left out";
        EXPECT_EQ(made.actions, (std::vector<std::string>{"default", "Open"}));
    }
    EXPECT_EQ(deliveredIds(), (std::vector<std::string>{"a", "u1", "u2"}));
}

TEST_F(FreedesktopNotificationCenterTest, AShownIdentifierIsReplacedInPlaceAndRemovalClosesIt) {
    start({"actions", "body"});
    auto first = post(request("a", "First"));
    auto second = post(request("a", "Second"));
    EXPECT_EQ(second.replacesId, first.id);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(deliveredIds(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(delivered()[0].request.title, "Second");

    center->removeNotification("a");
    EXPECT_TRUE(server->waitForClose(first.id));
    EXPECT_TRUE(deliveredIds().empty());
    center->removeNotification("never");  // nothing to do
    auto third = post(request("a", "Third"));
    EXPECT_EQ(third.replacesId, 0u) << "closed: a fresh notification";
}

TEST_F(FreedesktopNotificationCenterTest, TheServersCloseReasonsDecideWhatStaysDelivered) {
    struct Case {
        std::vector<std::string> capabilities;
        std::uint32_t reason;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {{"actions"}, 1, false},
        {{"actions", "persistence"}, 1, true},
        {{"actions", "persistence"}, 2, false},
        {{"actions", "persistence"}, 3, false},
    };
    for (const auto& c : cases) {
        center.reset();
        server.reset();
        start(c.capabilities);
        auto shown = post(request("x"));
        server->close(shown.id, c.reason);
        // The server's signal reaches us before the answer to a later call.
        post(request("later", "Later"));
        const auto ids = deliveredIds();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "x"), c.delivered ? 1 : 0) << "reason " << c.reason;
    }
}

TEST_F(FreedesktopNotificationCenterTest, ClicksButtonsAndRepliesComeBackAsResponses) {
    start({"actions", "body", "inline-reply"});
    auto r = request("chat-1");
    r.categoryIdentifier = "chat";
    r.userInfo = {{"k", "v"}};
    server->closeOnAction = false;
    auto shown = post(r);

    server->invokeAction(shown.id, "default");
    server->invokeAction(shown.id, "action_1");
    server->reply(shown.id, "on my way");
    server->invokeAction(shown.id, "unknown-key");
    server->invokeAction(shown.id + 100, "action_1");
    ASSERT_TRUE(waitForResponse(3));
    // The signals that answer nothing came before the answer to a later call.
    post(request("later", "Later"));
    queue->runPending();
    ASSERT_EQ(delegate->responses.size(), 3u);
    EXPECT_EQ(delegate->responses[0].actionIdentifier, "default");
    EXPECT_EQ(delegate->responses[1].actionIdentifier, "action_1");
    EXPECT_EQ(delegate->responses[2].actionIdentifier, "Reply");
    EXPECT_EQ(delegate->responses[2].userText, "on my way");
    EXPECT_EQ(delegate->responses[2].identifier(), "chat-1");
    EXPECT_EQ(delegate->responses[2].userInfo(), (Json{{"k", "v"}}));
}

TEST_F(FreedesktopNotificationCenterTest, WithoutInlineRepliesTheReplyButtonAsksThePrompt) {
    start({"actions", "body"});
    auto r = request("chat-1");
    r.categoryIdentifier = "chat";
    auto shown = post(r);
    EXPECT_EQ(shown.actionLabel("Reply"), "Reply");
    EXPECT_FALSE(shown.actionLabel("inline-reply"));

    prompt->answer = std::nullopt;  // the user gives up
    server->closeOnAction = false;
    server->invokeAction(shown.id, "Reply");
    ASSERT_TRUE(queue->runUntil([&] { return prompt->asked.size() == 1; }));
    prompt->answer = "typed in the dialog";
    server->invokeAction(shown.id, "Reply");
    ASSERT_TRUE(waitForResponse(1));
    EXPECT_EQ(prompt->asked, (std::vector<std::string>{"chat-1:Reply", "chat-1:Reply"}));
    ASSERT_EQ(delegate->responses.size(), 1u);
    EXPECT_EQ(delegate->responses[0].actionIdentifier, "Reply");
    EXPECT_EQ(delegate->responses[0].userText, "typed in the dialog");
}

TEST_F(FreedesktopNotificationCenterTest, WhileOurWindowIsActiveThePresenterChooses) {
    start({"actions", "body"});
    center->setApplicationActive(true);
    delegate->presentation = PresentationOption::listAndBanner;
    auto muted = post(request("m", "Muted"));
    EXPECT_EQ(muted.hint("suppress-sound"), DBusValue(true));

    delegate->presentation = PresentationOption::none;
    std::optional<std::optional<UserNotificationError>> outcome;
    center->add(request("hidden", "Hidden"), [&](auto error) { outcome = error; });
    ASSERT_TRUE(queue->runUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(deliveredIds(), (std::vector<std::string>{"m", "hidden"})) << "recorded as delivered";
    EXPECT_FALSE(server->waitForNotify([](const Notification& n) { return n.summary == "Hidden"; },
                                       std::chrono::milliseconds(200)))
        << "never sent";

    center->setApplicationActive(false);
    const int asked = delegate->asked;
    auto loud = post(request("l", "Loud"));
    EXPECT_EQ(loud.hint("sound-name"), DBusValue("message-new-instant"));
    EXPECT_EQ(delegate->asked, asked) << "not asked while no window of ours is active";
}

TEST_F(FreedesktopNotificationCenterTest, TextIsCutForDisplayAndEscapedWhereTheServerReadsMarkup) {
    start({"actions", "body", "body-markup"});
    auto r = request("big", std::string(600, 'T'));
    r.subtitle = "";
    r.body = "<b>&</b>" + std::string(1 << 20, 'x') + "\xc3\xa9";
    r.body[20] = '\0';
    auto shown = server->waitForNotify(nullptr, std::chrono::milliseconds(1));
    EXPECT_FALSE(shown);
    std::optional<std::optional<UserNotificationError>> outcome;
    center->add(r, [&](auto error) { outcome = error; });
    ASSERT_TRUE(queue->runUntil([&] { return outcome.has_value(); }));
    ASSERT_FALSE(*outcome);
    shown = server->waitForNotify();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->body.rfind("&lt;b&gt;&amp;&lt;/b&gt;", 0), 0u);
    EXPECT_NE(shown->body.find("\xEF\xBF\xBD"), std::string::npos) << "a NUL becomes U+FFFD";
    EXPECT_LE(shown->body.size(), FreedesktopNotificationCenter::maxBodyBytes * 2);
    EXPECT_LE(shown->summary.size(), FreedesktopNotificationCenter::maxSummaryBytes + 3);

    // Cut at a character boundary, never inside one.
    EXPECT_EQ(FreedesktopNotificationCenter::displayText("ab\xc3\xa9", 3), "ab\xE2\x80\xA6");
    EXPECT_EQ(FreedesktopNotificationCenter::displayText("a\x01\n\tb\xff", 100), "a\xEF\xBF\xBD\n\tb\xEF\xBF\xBD");
}

TEST_F(FreedesktopNotificationCenterTest, NoServerOnTheBusIsALogLineNotACrash) {
    testing::LogCapture logs;
    start({}, false);
    std::optional<std::pair<bool, std::optional<UserNotificationError>>> answer;
    center->requestAuthorization([&](bool granted, auto error) { answer.emplace(granted, error); });
    ASSERT_TRUE(queue->runUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->first);
    EXPECT_TRUE(answer->second);
    std::optional<std::optional<UserNotificationError>> outcome;
    center->add(request("a"), [&](auto error) { outcome = error; });
    ASSERT_TRUE(queue->runUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(*outcome);
    EXPECT_TRUE(logs.contains("ui", "No notification server on the session bus"));
    EXPECT_TRUE(deliveredIds().empty());

    // A server that comes later is found by the next post.
    server = std::make_unique<FakeNotificationServer>(bus.address(), std::vector<std::string>{"actions"});
    ASSERT_TRUE(server->ready());
    post(request("b", "Later"));
    EXPECT_EQ(deliveredIds(), (std::vector<std::string>{"b"}));
}

TEST_F(FreedesktopNotificationCenterTest, AServerThatLeavesTakesItsNotificationsWithIt) {
    start({"actions", "body"});
    post(request("shown", "Shown"));
    delegate->presentation = PresentationOption::none;
    center->setApplicationActive(true);
    std::optional<std::optional<UserNotificationError>> outcome;
    center->add(request("kept", "Kept"), [&](auto error) { outcome = error; });
    ASSERT_TRUE(queue->runUntil([&] { return outcome.has_value(); }));
    center->setApplicationActive(false);

    server->disconnect();
    ASSERT_TRUE(queue->runUntil([&] { return !center->capabilities().has_value(); }));
    EXPECT_EQ(deliveredIds(), (std::vector<std::string>{"kept"})) << "never sent: still ours";
    server = std::make_unique<FakeNotificationServer>(bus.address(), std::vector<std::string>{"actions"});
    ASSERT_TRUE(server->ready());
    auto again = post(request("shown", "Again"));
    EXPECT_EQ(again.replacesId, 0u) << "the new server never showed it";
    EXPECT_EQ(deliveredIds(), (std::vector<std::string>{"kept", "shown"}));
}

TEST_F(FreedesktopNotificationCenterTest, AuthorisationIsTheFirstCapabilitiesAnswer) {
    start({"actions", "persistence"});
    std::optional<bool> granted;
    center->requestAuthorization([&](bool g, auto) { granted = g; });
    ASSERT_TRUE(queue->runUntil([&] { return granted.has_value(); }));
    EXPECT_TRUE(*granted);
    EXPECT_EQ(center->capabilities(), (std::set<std::string>{"actions", "persistence"}));
    post(request("a"));
    EXPECT_EQ(server->capabilityQueries(), 1);
}

TEST_F(FreedesktopNotificationCenterTest, TheHelperPostsAPlainNotification) {
    start({"actions", "body"});
    UserNotificationHelper::show(*center, "Done", std::nullopt, "Sent 2 files", false, "share.done",
                                 NotificationUrgency::timeSensitive);
    auto shown = server->waitForNotify();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->summary, "Done");
    EXPECT_EQ(shown->body, "Sent 2 files") << "no subtitle line";
    EXPECT_EQ(shown->hint("suppress-sound"), DBusValue(true));
    EXPECT_EQ(shown->hint("urgency"), DBusValue(std::uint8_t{2}));
    EXPECT_EQ(shown->actions, (std::vector<std::string>{"default", "Open"}));
}

}  // namespace
}  // namespace orbilane
