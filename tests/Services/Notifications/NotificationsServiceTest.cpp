// The notification service's intake, display, answers and bounds, on a simulated center with a
// paired phone on a link without a wire.

#include "Services/Notifications/NotificationsTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using testing::FakeLink;
using testing::FakePayloadDownload;
using testing::NotificationsFixture;
using Property = UserNotificationManager::Property;

class NotificationsServiceTest : public NotificationsFixture {
protected:
    void SetUp() override {
        device = connect(phone);
        ASSERT_NE(device, nullptr);
        settle();
        link(phone).sent.clear();
    }

    std::optional<UserNotificationRequest> posted(const std::string& id) {
        auto delivered = center->delivered(localId(phone, id));
        if (!delivered) return std::nullopt;
        return delivered->request;
    }
    int postsOf(const std::string& id) {
        return static_cast<int>(std::count_if(center->requests.begin(), center->requests.end(),
                                              [&](const auto& r) { return r.identifier == localId(phone, id); }));
    }

    testing::Peer phone = testing::notificationPhone();
    std::shared_ptr<Device> device;
};

TEST_F(NotificationsServiceTest, PostsTheMirroredNotificationWithItsUserInfoAndCategory) {
    receive(phone, notification("n1", {{"requestReplyId", "r-1"}, {"actions", {"Mark read", "Mute"}}}));
    auto request = posted("n1");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->title, "Chat | Pixel");
    EXPECT_EQ(request->subtitle, "Ann");
    EXPECT_EQ(request->body, "hello");
    EXPECT_TRUE(request->defaultSound);
    EXPECT_EQ(request->interruptionLevel, InterruptionLevel::active);
    EXPECT_EQ(request->userInfo[NotificationsService::deviceIdKey], phone.id());
    EXPECT_EQ(request->userInfo[NotificationsService::notificationIdKey], "n1");
    EXPECT_EQ(request->userInfo[NotificationsService::requestReplyIdKey], "r-1");
    EXPECT_EQ(request->userInfo[NotificationsService::isCancelableKey], true);
    EXPECT_EQ(request->userInfo[UserNotificationManager::key(Property::actionHandlerClass)],
              NotificationsService::handlerName);
    EXPECT_EQ(request->userInfo[UserNotificationManager::key(Property::action1)], "Mark read");
    EXPECT_EQ(request->userInfo[UserNotificationManager::key(Property::action2)], "Mute");
    EXPECT_FALSE(request->userInfo.contains(UserNotificationManager::key(Property::action3)));
    const auto* category = center->category(request->categoryIdentifier);
    ASSERT_NE(category, nullptr);
    std::vector<std::string> actions;
    for (const auto& action : category->actions) actions.push_back(action.identifier);
    EXPECT_EQ(actions, (std::vector<std::string>{"Reply", "action_1", "action_2", "Dismiss"}));
    EXPECT_TRUE(service->state().isShown(localId(phone, "n1"), phone.id()));
}

TEST_F(NotificationsServiceTest, BodyTitleSoundAndPresentationFollowTheirKeys) {
    struct Case {
        const char* name;
        Json extra;
        std::string subtitle;
        std::string body;
        bool sound;
        InterruptionLevel level;
        bool dontPresent;
        bool shouldMute;
        bool replyIdNull;
    };
    const std::vector<Case> cases = {
        {"no text: the ticker", {{"text", nullptr}}, "Ann", "Ann: hello", true, InterruptionLevel::active, false, false, true},
        {"empty text stays empty", {{"text", ""}}, "Ann", "", true, InterruptionLevel::active, false, false, true},
        {"title a number: no subtitle", {{"title", 5}}, "", "hello", true, InterruptionLevel::active, false, false, true},
        {"silent as a number", {{"silent", 1}}, "Ann", "hello", false, InterruptionLevel::passive, false, true, true},
        {"an answer to our request", {{"requestAnswer", true}}, "Ann", "hello", true, InterruptionLevel::active, true, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "case" + std::to_string(n++);
        Json body = notification(id, c.extra);
        if (c.extra.contains("text") && c.extra["text"].is_null()) body.erase("text");
        receive(phone, body);
        auto request = posted(id);
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(request->subtitle, c.subtitle) << c.name;
        EXPECT_EQ(request->body, c.body) << c.name;
        EXPECT_EQ(request->defaultSound, c.sound) << c.name;
        EXPECT_EQ(request->interruptionLevel, c.level) << c.name;
        EXPECT_EQ(request->userInfo[UserNotificationManager::key(Property::dontPresent)], c.dontPresent) << c.name;
        EXPECT_EQ(request->userInfo[UserNotificationManager::key(Property::shouldMute)], c.shouldMute) << c.name;
        EXPECT_EQ(request->userInfo[NotificationsService::requestReplyIdKey].is_null(), c.replyIdNull) << c.name;
    }
}

TEST_F(NotificationsServiceTest, DisplayRejectsWhatItCannotShowAndSaysWhy) {
    struct Case {
        const char* name;
        Json body;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"no id", {{"appName", "Chat"}, {"ticker", "t"}}, "Notification rejected: missing ID"},
        {"no app name", {{"id", "a"}, {"ticker", "t"}}, "Notification rejected: missing appName for a"},
        {"the phone app itself", {{"id", "b"}, {"appName", "KDE Connect"}}, "Notification rejected: from KDE Connect itself"},
        {"no ticker", {{"id", "c"}, {"appName", "Chat"}}, "Notification rejected: missing ticker for Chat - c"},
        {"id a number", {{"id", 7}, {"appName", "Chat"}, {"ticker", "t"}}, "Error while showing notification: invalidId"},
        {"a number among the actions", notification("d", {{"actions", {"Open", 3}}}),
         "Error while showing notification: invalidActions"},
        {"reply id a list", notification("e", {{"requestReplyId", Json::array()}}),
         "Error while showing notification: invalidReplyIdRequest"},
        {"isCancel as a string: a notification without app name", {{"id", "f"}, {"isCancel", "true"}, {"ticker", "t"}},
         "Notification rejected: missing appName for f"},
        {"silent as a string", notification("g", {{"silent", "yes"}}), "Error while showing notification: invalidSilentFlag"},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        const auto before = center->requests.size();
        receive(phone, c.body);
        EXPECT_EQ(center->requests.size(), before) << c.name;
        EXPECT_TRUE(logs.contains("services", c.line)) << c.name;
    }
    // A rejected notification still counted as received for the sync window.
    EXPECT_FALSE(service->state().isShown(localId(phone, "d"), phone.id()));
}

TEST_F(NotificationsServiceTest, ActionsAreSortedIntoButtonsCodesAndTheReplyField) {
    struct Case {
        const char* name;
        std::string appName;
        Json actions;
        bool replyId;
        std::vector<std::string> buttons;
        std::vector<std::string> copied;
    };
    const std::vector<Case> cases = {
        {"reply dropped, first three others kept", "Chat", {"Reply", "A", "B", "C", "D"}, true, {"A", "B", "C"}, {}},
        {"reply in any case", "Chat", {"REPLY", "rePly", "Like"}, false, {"Like"}, {}},
        {"a code in Messages is copied, not shown", "Messages", {"Reply", "Copy \"12 3\""}, true, {}, {"123"}},
        {"codes copied in order", "Messages", {"Copy \"4-21\"", "Copy \"G- 7\"", "Open"}, false, {"Open"}, {"421", "G7"}},
        {"punctuation only or nothing: nothing copied", "Messages", {"Copy \"--\"", "Copy \""}, false, {}, {}},
        {"elsewhere a code title is a button", "Chat", {"Copy \"99\""}, false, {"Copy \"99\""}, {}},
        {"titles exactly as sent", "Chat", {" Mark as read ", "Ünïcödé|x"}, false, {" Mark as read ", "Ünïcödé|x"}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        clipboard->writes.clear();
        const std::string id = "sort" + std::to_string(n++);
        Json extra = {{"appName", c.appName}, {"actions", c.actions}};
        if (c.replyId) extra["requestReplyId"] = "r";
        receive(phone, notification(id, extra));
        auto request = posted(id);
        ASSERT_TRUE(request) << c.name;
        std::vector<std::string> buttons;
        for (auto property : {Property::action1, Property::action2, Property::action3}) {
            const auto key = UserNotificationManager::key(property);
            if (request->userInfo.contains(key)) buttons.push_back(request->userInfo[key]);
        }
        EXPECT_EQ(buttons, c.buttons) << c.name;
        const auto* category = center->category(request->categoryIdentifier);
        ASSERT_NE(category, nullptr) << c.name;
        EXPECT_EQ(category->actions.size(), c.buttons.size() + (c.replyId ? 2 : 1)) << c.name;
        std::vector<std::string> copied;
        for (const auto& write : clipboard->writes) {
            copied.push_back(write.text);
            EXPECT_EQ(write.sync, Clipboard::Sync::doNotSync) << c.name << ": a one-time code must never be synced";
        }
        EXPECT_EQ(copied, c.copied) << c.name;
    }
}

TEST_F(NotificationsServiceTest, DuplicatesAreSkippedUpdatesReplaceAndWithdrawalsWithdraw) {
    const Json first = notification("n1");
    receive(phone, first);
    receive(phone, first);
    EXPECT_EQ(postsOf("n1"), 1) << "the same text again is a duplicate";

    receive(phone, notification("n1", {{"text", "hello again"}}));
    EXPECT_EQ(postsOf("n1"), 2) << "a new text replaces it in place";
    EXPECT_EQ(posted("n1")->body, "hello again");

    receive(phone, {{"id", "n1"}, {"isCancel", true}});
    EXPECT_FALSE(center->isDelivered(localId(phone, "n1")));
    EXPECT_FALSE(service->state().isShown(localId(phone, "n1"), phone.id()));
    EXPECT_FALSE(service->state().contentHash(localId(phone, "n1")));

    receive(phone, notification("n1", {{"text", "hello again"}}));
    EXPECT_EQ(postsOf("n1"), 3) << "shown again after the withdrawal";

    // The phone's request for our notifications is taken and answered with nothing.
    const auto before = center->requests.size();
    receive(phone, notification("n2", {{"request", true}}));
    EXPECT_EQ(center->requests.size(), before);
}

TEST_F(NotificationsServiceTest, AWithdrawalReachesOnlyItsOwnDevice) {
    testing::Peer tablet = testing::notificationPhone("Tab");
    connect(tablet);
    settle();
    receive(phone, notification("same"));
    receive(tablet, notification("same"));
    receive(phone, {{"id", "same"}, {"isCancel", 1}});
    EXPECT_FALSE(center->isDelivered(localId(phone, "same")));
    EXPECT_TRUE(center->isDelivered(localId(tablet, "same")));
}

TEST_F(NotificationsServiceTest, AFailedPostIsTriedAgainByTheNextPacket) {
    center->failPosts = UserNotificationError{"refused"};
    testing::LogCapture logs;
    receive(phone, notification("n1"));
    EXPECT_TRUE(logs.contains("services", "Failed to add notification request"));
    EXPECT_FALSE(service->state().isShown(localId(phone, "n1"), phone.id()));
    center->failPosts.reset();
    receive(phone, notification("n1"));
    EXPECT_TRUE(center->isDelivered(localId(phone, "n1")));
}

// ---- Arrival order

TEST_F(NotificationsServiceTest, AnOlderPacketWaitingForItsIconNeverOverwritesANewerOne) {
    auto icon = std::make_shared<FakePayloadDownload>("PNGDATA");
    icon->hold = true;
    receive(phone, notification("n1", {{"text", "old"}, {"payloadHash", "aa11"}}), icon);
    ASSERT_TRUE(icon->started);
    receive(phone, notification("n1", {{"text", "new"}}));
    EXPECT_EQ(posted("n1")->body, "new");

    icon->finish();
    queue->runPending();
    EXPECT_EQ(posted("n1")->body, "new") << "the older packet's display was dropped";
    EXPECT_EQ(postsOf("n1"), 1);
}

TEST_F(NotificationsServiceTest, ADisplayFinishingAfterAWithdrawalIsDropped) {
    auto icon = std::make_shared<FakePayloadDownload>("PNGDATA");
    icon->hold = true;
    receive(phone, notification("n1"), icon);
    receive(phone, {{"id", "n1"}, {"isCancel", true}});
    icon->finish();
    queue->runPending();
    EXPECT_EQ(postsOf("n1"), 0);
    EXPECT_FALSE(center->isDelivered(localId(phone, "n1")));
    EXPECT_FALSE(service->state().isShown(localId(phone, "n1"), phone.id()));
}

// ---- Answers

TEST_F(NotificationsServiceTest, RepliesButtonsAndDismissGoToThePhone) {
    const Json full = {{"requestReplyId", "r-1"}, {"actions", {"Mark read", "Mute"}}};
    struct Case {
        const char* name;
        Json extra;
        std::string action;
        std::optional<std::string> text;
        std::string sentType;  // empty: nothing sent
        Json sentBody;         // "$id" stands for the phone's id
        bool shown;            // still in the record
        bool delivered;        // still on screen
    };
    const std::vector<Case> cases = {
        {"a click sends nothing and leaves it", full, UserNotificationResponse::defaultActionIdentifier, std::nullopt,
         "", nullptr, true, true},
        {"a blank reply sends nothing", full, "Reply", " \n\t\u00a0", "", nullptr, true, false},
        {"a reply without a reply id sends nothing", Json::object(), "Reply", "hi", "", nullptr, true, false},
        {"a reply trimmed, inner breaks kept", full, "Reply", "  on my\nway \u2028", "kdeconnect.notification.reply",
         {{"requestReplyId", "r-1"}, {"message", "on my\nway"}}, false, false},
        {"the second button by its title", full, "action_2", std::nullopt, "kdeconnect.notification.action",
         {{"action", "Mute"}, {"key", "$id"}}, false, false},
        {"a button with no title sends nothing", full, "action_3", std::nullopt, "", nullptr, false, false},
        {"dismiss of a clearable one", full, "Dismiss", std::nullopt, "kdeconnect.notification.request",
         {{"cancel", "$id"}}, false, false},
        {"dismiss of one the phone keeps", {{"isClearable", false}}, "Dismiss", std::nullopt, "", nullptr, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "answer" + std::to_string(n++);
        receive(phone, notification(id, c.extra));
        link(phone).sent.clear();
        ASSERT_TRUE(center->respond(localId(phone, id), c.action, c.text)) << c.name;
        queue->runPending();
        const auto sent = sentTo(phone);
        if (c.sentType.empty()) {
            EXPECT_TRUE(sent.empty()) << c.name;
        } else {
            Json body = c.sentBody;
            for (auto& [key, value] : body.items()) {
                if (value == "$id") value = id;
            }
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(sent[0].type, c.sentType) << c.name;
            EXPECT_EQ(sent[0].body, body) << c.name;
        }
        EXPECT_EQ(service->state().isShown(localId(phone, id), phone.id()), c.shown) << c.name;
        EXPECT_EQ(center->isDelivered(localId(phone, id)), c.delivered) << c.name;
    }
    // The content hash stays: the phone's same notification again is shown, not skipped.
    receive(phone, notification("answer3", full));
    EXPECT_TRUE(center->isDelivered(localId(phone, "answer3")));
}

TEST_F(NotificationsServiceTest, AReplyThatCannotGoOutGetsANoticeWithTheTextAndTheNotificationStays) {
    receive(phone, notification("n1", {{"requestReplyId", "r-1"}, {"actions", {"Mark read"}}}));
    const std::string n1 = localId(phone, "n1");
    auto noticeFor = [&]() -> std::optional<UserNotificationRequest> {
        for (auto it = center->requests.rbegin(); it != center->requests.rend(); ++it) {
            if (it->identifier == "org.zentrovia.unsent." + n1) return *it;
        }
        return std::nullopt;
    };

    // The link refuses at once: the device has no way to send it.
    link(phone).refusedTypes = {"kdeconnect.notification.reply", "kdeconnect.notification.action"};
    ASSERT_TRUE(center->respond(n1, "Reply", "see you at 8"));
    queue->runPending();
    auto notice = noticeFor();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Reply not sent");
    EXPECT_NE(notice->body.find("Pixel"), std::string::npos);
    EXPECT_NE(notice->body.find("see you at 8"), std::string::npos);
    EXPECT_TRUE(center->isDelivered(n1)) << "the mirrored notification stays";
    EXPECT_TRUE(service->state().isShown(n1, phone.id()));

    // A send whose completion reports failure.
    link(phone).refusedTypes.clear();
    center->requests.clear();
    ASSERT_TRUE(center->respond(n1, "action_1"));
    queue->runPending();
    ASSERT_EQ(link(phone).sent.size(), 1u);
    link(phone).completeNext(false);
    queue->runPending();
    notice = noticeFor();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->title, "Action not sent");
    EXPECT_NE(notice->body.find("Mark read"), std::string::npos);
    EXPECT_TRUE(center->isDelivered(n1));
    EXPECT_TRUE(service->state().isShown(n1, phone.id()));

    // The device is gone: nothing is sent, the user is told.
    disconnect(phone);
    center->requests.clear();
    ASSERT_TRUE(center->respond(n1, "Reply", "later"));
    queue->runPending();
    notice = noticeFor();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->body.find("later"), std::string::npos);
    EXPECT_TRUE(center->isDelivered(n1));
}

TEST_F(NotificationsServiceTest, AnAnswerGoesOnlyToTheDeviceItsNotificationNames) {
    testing::Peer tablet = testing::notificationPhone("Tab");
    connect(tablet);
    settle();
    link(tablet).sent.clear();
    receive(phone, notification("same", {{"actions", {"Open"}}}));
    receive(tablet, notification("same", {{"actions", {"Open"}}}));
    ASSERT_TRUE(center->respond(localId(tablet, "same"), "action_1"));
    queue->runPending();
    EXPECT_TRUE(sentTo(phone).empty());
    ASSERT_EQ(sentTo(tablet).size(), 1u);
    EXPECT_EQ(sentTo(tablet)[0].body["key"], "same");
}

TEST_F(NotificationsServiceTest, RequestNotificationsIsOfferedToPairedDevicesThatTakeRequests) {
    auto actions = service->actions(device);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].title, "Request Notifications");
    EXPECT_EQ(actions[0].group, "setup");
    service->performAction(1, device);
    queue->runPending();
    EXPECT_TRUE(sentTo(phone).empty());
    actions[0].perform();
    queue->runPending();
    ASSERT_EQ(sentOfType(phone, "kdeconnect.notification.request").size(), 1u);
    EXPECT_EQ(sentTo(phone)[0].body, (Json{{"request", true}}));

    testing::Peer quiet = testing::notificationPhone("Quiet");
    quiet.incoming = {"kdeconnect.notification"};
    EXPECT_TRUE(service->actions(connect(quiet)).empty());
}

// ---- Logs and bounds

TEST_F(NotificationsServiceTest, NoLogLineHoldsATitleSubtitleOrText) {
    testing::LogCapture logs;
    const Json secret = {{"title", "SECRET-TITLE"}, {"text", "SECRET-TEXT"}, {"ticker", "SECRET-TICKER"},
                         {"requestReplyId", "r"}};
    receive(phone, notification("n1", secret));
    receive(phone, notification("n1", secret));  // a duplicate, logged
    receive(phone, notification("n2", secret));
    center->respond(localId(phone, "n2"), "Reply", "  ");  // an empty reply, logged
    queue->runPending();
    // A reconnection whose window withdraws n1 as stale, with a line of its own.
    disconnect(phone);
    connect(phone);
    receive(phone, notification("other"));
    settle();
    EXPECT_FALSE(center->isDelivered(localId(phone, "n1")));
    EXPECT_TRUE(logs.contains("services", "Removing stale notification for Pixel: localId=" + localId(phone, "n1") +
                                              ", remoteId=n1"));
    EXPECT_TRUE(logs.contains("services", "Notification skipped (reconnection duplicate): Chat - n1"));
    EXPECT_TRUE(logs.contains("services", "Empty reply message ignored for notification n2"));
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
    }
}

TEST_F(NotificationsServiceTest, ThousandsOfDistinctNotificationsStayWithinTheBounds) {
    NotificationsService::Limits limits;
    limits.maxShownPerDevice = 50;
    limits.maxContentHashes = 80;
    limits.burst.allowance = 3000;  // the bounds past the burst's, which has a test of its own
    build(limits);
    device = connect(phone);
    settle();
    for (int i = 0; i < 3000; ++i) {
        receive(phone, notification("n" + std::to_string(i),
                                    {{"actions", {"A" + std::to_string(i)}}, {"requestReplyId", "r"}}));
    }
    EXPECT_EQ(service->state().shownCount(phone.id()), 50u);
    EXPECT_LE(service->state().contentHashCount(), 80u);
    EXPECT_EQ(presenter->dynamicCategoryCount(), UserNotificationManager::defaultMaxDynamicCategories);
    EXPECT_LE(center->deliveredIdentifiers().size(), 50u) << "what the bound pushes out is withdrawn";
    EXPECT_TRUE(center->isDelivered(localId(phone, "n2999")));
    EXPECT_FALSE(center->isDelivered(localId(phone, "n0")));
}

TEST_F(NotificationsServiceTest, AFloodFromOneDeviceShowsItsFirstFewThenOneLateNotificationASecond) {
    const auto phone = testing::notificationPhone();
    const auto tablet = testing::notificationPhone("Tab");
    connect(phone);
    connect(tablet);
    settle();
    const std::size_t before = center->requests.size();
    const auto flood = [&](int from, int to) {
        for (int i = from; i < to; ++i) receive(phone, notification("n" + std::to_string(i)));
    };
    flood(0, 10000);
    const std::size_t allowance = center->requests.size() - before;
    EXPECT_GE(allowance, 8u) << "a phone's notifications when it connects still show";
    EXPECT_LE(allowance, 64u);
    EXPECT_FALSE(center->isDelivered(localId(phone, "n9999")));
    // Another device is not held up.
    receive(tablet, notification("t"));
    EXPECT_TRUE(center->isDelivered(localId(tablet, "t")));

    // A second on, the latest shows; a second later the next latest takes its place.
    queue->advance(std::chrono::seconds(1));
    EXPECT_TRUE(center->isDelivered(localId(phone, "n9999")));
    flood(10000, 20000);
    queue->advance(std::chrono::seconds(1));
    EXPECT_TRUE(center->isDelivered(localId(phone, "n19999")));
    EXPECT_FALSE(center->isDelivered(localId(phone, "n9999")));
    EXPECT_EQ(center->requests.size() - before, allowance + 3);
    EXPECT_EQ(center->deliveredIdentifiers().size(), allowance + 2);

    // The phone's later packets still apply in order: a withdrawal while an update waits
    // drops the update.
    receive(phone, notification("n19999", {{"text", "edited"}}));
    receive(phone, {{"id", "n19999"}, {"isCancel", true}});
    queue->advance(std::chrono::seconds(5));
    EXPECT_FALSE(center->isDelivered(localId(phone, "n19999")));
    EXPECT_EQ(center->requests.size() - before, allowance + 3);
}

}  // namespace
}  // namespace orbilane
