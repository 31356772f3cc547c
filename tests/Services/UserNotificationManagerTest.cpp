// The presenter: categories, the presentation choice and the routing of responses.

#include "Services/UserNotificationManager.h"

#include "Core/Devices/ServiceManager.h"
#include "Core/Utils/Json.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "SimulatedUserNotificationCenter.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using Manager = UserNotificationManager;

struct UserNotificationManagerTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    std::shared_ptr<testing::SimulatedUserNotificationCenter> center =
        std::make_shared<testing::SimulatedUserNotificationCenter>();
    std::vector<std::string> handled;
    ActionDisposition disposition = ActionDisposition::withdraw;
    UserNotificationActionHandlers handlers = {
        {"Orbilane.TestService", [this](const UserNotificationResponse& response, const UserNotificationContext&) {
             handled.push_back(response.actionIdentifier);
             return disposition;
         }}};

    std::shared_ptr<Manager> make(std::size_t maxDynamic = Manager::defaultMaxDynamicCategories) {
        return Manager::create(center, {}, queue, handlers, maxDynamic);
    }
    static std::vector<std::string> ids(const UserNotificationCategory& category) {
        std::vector<std::string> result;
        for (const auto& action : category.actions) result.push_back(action.identifier);
        return result;
    }
};

TEST_F(UserNotificationManagerTest, StartsAsDelegateThenAsksOnceAndRegistersTheFixedCategories) {
    struct Case {
        bool granted;
        std::optional<UserNotificationError> error;
        const char* line;
        LogLevel level;  // the granted case is every start's: not shown unless asked for
    };
    for (const auto& c : {Case{true, std::nullopt, "Authorized to send notifications", LogLevel::debug},
                          Case{false, std::nullopt, "Not authorized to send notifications", LogLevel::notice},
                          Case{false, UserNotificationError{"no server"}, "Notification authorization error: no server",
                               LogLevel::notice}}) {
        center = std::make_shared<testing::SimulatedUserNotificationCenter>();
        center->grantAuthorization = c.granted;
        center->authorizationError = c.error;
        testing::LogCapture logs;
        auto manager = make();
        EXPECT_EQ(center->delegate(), manager) << "before the start-up job";
        EXPECT_TRUE(center->categoryRegistrations.empty());
        queue->runPending();
        EXPECT_TRUE(logs.contains("services", c.line));
        for (const auto& record : logs.records()) {
            if (record.message.find(c.line) != std::string::npos) {
                EXPECT_EQ(record.level, c.level) << c.line;
            }
        }
        ASSERT_EQ(center->categoryRegistrations.size(), 1u) << c.line;
        const auto& fixed = center->categoryRegistrations[0];
        ASSERT_EQ(fixed.size(), 3u);
        EXPECT_EQ(fixed[0].identifier, "IncomingCall");
        EXPECT_EQ(fixed[0].actions[0], (UserNotificationAction{"mutecall", "Mute", false, "", ""}));
        EXPECT_EQ(fixed[1].identifier, "SMSReceived");
        EXPECT_EQ(fixed[1].actions[0], (UserNotificationAction{"reply", "Reply", true, "Send", "Your message here..."}));
        EXPECT_EQ(fixed[2].identifier, "DownloadFinished");
        EXPECT_EQ(fixed[2].actions[0], (UserNotificationAction{"openfile", "Open", false, "", ""}));
    }
}

TEST_F(UserNotificationManagerTest, CategoryKeysAndLayouts) {
    struct Case {
        bool reply;
        std::vector<std::string> titles;
        std::string key;
        std::vector<std::string> actions;
    };
    const std::vector<Case> cases = {
        {false, {}, "NoReply_0Actions:[]", {"Dismiss"}},
        {true, {}, "Reply_0Actions:[]", {"Reply", "Dismiss"}},
        {true, {"Like"}, "Reply_1Action:[\"Like\"]", {"Reply", "action_1", "Dismiss"}},
        {false, {"a", "b"}, "NoReply_2Actions:[\"a\",\"b\"]", {"action_1", "action_2", "Dismiss"}},
        {false, {"a", "b", "c", "d", "e"}, "NoReply_3Actions:[\"a\",\"b\",\"c\"]",
         {"action_1", "action_2", "action_3", "Dismiss"}},
        {false, {"a|b"}, "NoReply_1Action:[\"a|b\"]", {"action_1", "Dismiss"}},
        {false, {"a\"", "b"}, "NoReply_2Actions:[\"a\\\"\",\"b\"]", {"action_1", "action_2", "Dismiss"}},
    };
    auto manager = make();
    queue->runPending();
    for (const auto& c : cases) {
        EXPECT_EQ(Manager::categoryKey(c.reply, c.titles), c.key);
        const std::string identifier = manager->getOrCreateCategory(c.reply, c.titles);
        EXPECT_EQ(identifier, Manager::dynamicCategoryIdentifier(c.key));
        const auto* category = center->category(identifier);
        ASSERT_NE(category, nullptr) << c.key;
        EXPECT_EQ(ids(*category), c.actions) << c.key;
        if (c.reply) {
            EXPECT_EQ(category->actions[0], (UserNotificationAction{"Reply", "Reply", true, "Send", "Your message here..."}));
        }
    }
    // A pinned vector: the identifier is the same in every run.
    EXPECT_EQ(Manager::dynamicCategoryIdentifier("NoReply_0Actions:[]"),
              "Dynamic." + StableHashing::sha256("NoReply_0Actions:[]").substr(0, 16));
    EXPECT_EQ(Manager::dynamicCategoryIdentifier("NoReply_0Actions:[]").size(), 24u);
    EXPECT_EQ(Manager::categoryIdentifier("Reply_1Action"), Manager::CategoryIdentifier::reply1Action);
    EXPECT_FALSE(Manager::categoryIdentifier("Reply_1Actions"));
    EXPECT_EQ(Manager::category(false, -2), Manager::CategoryIdentifier::noReply0Actions);
    EXPECT_EQ(Manager::category(true, 9), Manager::CategoryIdentifier::reply3Actions);
}

TEST_F(UserNotificationManagerTest, ATitleWithABarCannotBorrowAnotherListsButtons) {
    auto manager = make();
    queue->runPending();
    const auto split = manager->getOrCreateCategory(false, {"a", "b|c"});
    const auto joined = manager->getOrCreateCategory(false, {"a|b", "c"});
    EXPECT_NE(split, joined);
    EXPECT_EQ(center->category(joined)->actions[0].title, "a|b");
    // Lists that agree in their first three titles share one.
    EXPECT_EQ(manager->getOrCreateCategory(true, {"x", "y", "z", "1"}), manager->getOrCreateCategory(true, {"x", "y", "z", "2"}));
}

TEST_F(UserNotificationManagerTest, KnownLayoutsRegisterNothingAndTheSetIsAlwaysTheUnion) {
    auto manager = make(3);
    const auto first = manager->getOrCreateCategory(false, {"a"});  // before the start-up job
    queue->runPending();
    const auto registrations = center->categoryRegistrations.size();
    EXPECT_EQ(manager->getOrCreateCategory(false, {"a"}), first);
    EXPECT_EQ(center->categoryRegistrations.size(), registrations);
    EXPECT_EQ(center->categoryRegistrations.back().size(), 4u) << "fixed three and the dynamic one";

    // Past the bound the oldest dynamic category goes.
    for (const char* title : {"b", "c", "d"}) manager->getOrCreateCategory(false, {title});
    EXPECT_EQ(manager->dynamicCategoryCount(), 3u);
    EXPECT_EQ(center->categoryRegistrations.back().size(), 6u);
    EXPECT_EQ(center->category(first), nullptr);
}

TEST_F(UserNotificationManagerTest, PresentationChoice) {
    auto manager = make();
    const char* dont = Manager::key(Manager::Property::dontPresent);
    const char* mute = Manager::key(Manager::Property::shouldMute);
    struct Case {
        Json userInfo;
        PresentationOption expected;
    };
    const std::vector<Case> cases = {
        {Json::object(), PresentationOption::soundListAndBanner},
        {{{dont, true}, {mute, true}}, PresentationOption::none},
        {{{dont, 1}}, PresentationOption::none},
        {{{dont, false}, {mute, true}}, PresentationOption::listAndBanner},
        {{{mute, 2.5}}, PresentationOption::listAndBanner},
        {{{dont, "true"}}, PresentationOption::soundListAndBanner},
        {{{mute, "true"}}, PresentationOption::soundListAndBanner},
        {{{dont, 0}, {mute, 0}}, PresentationOption::soundListAndBanner},
    };
    for (const auto& c : cases) {
        UserNotificationRequest request;
        request.userInfo = c.userInfo;
        EXPECT_EQ(manager->willPresent(request), c.expected) << c.userInfo;
    }
}

TEST_F(UserNotificationManagerTest, ResponsesReachTheNamedHandlerThenTheNotificationIsWithdrawn) {
    auto manager = make();
    queue->runPending();
    const char* handlerKey = Manager::key(Manager::Property::actionHandlerClass);
    auto post = [&](const std::string& id, Json userInfo) {
        UserNotificationRequest request;
        request.identifier = id;
        request.userInfo = std::move(userInfo);
        center->add(request);
    };
    post("named", {{handlerKey, "Orbilane.TestService"}});
    post("unknown", {{handlerKey, "Orbilane.Nobody"}});
    post("unnamed", Json::object());
    post("number", {{handlerKey, 4}});

    center->respond("named", UserNotificationResponse::defaultActionIdentifier);
    EXPECT_TRUE(handled.empty()) << "the handler runs in a job after the response returned";
    queue->runPending();
    EXPECT_EQ(handled, (std::vector<std::string>{"default"}));
    EXPECT_TRUE(center->isDelivered("named")) << "a click leaves it";

    disposition = ActionDisposition::keep;
    center->respond("named", "action_1");
    queue->runPending();
    EXPECT_TRUE(center->isDelivered("named")) << "the handler keeps it";

    disposition = ActionDisposition::withdraw;
    center->respond("named", "Reply", "hi");
    queue->runPending();
    EXPECT_EQ(handled, (std::vector<std::string>{"default", "action_1", "Reply"}));
    EXPECT_FALSE(center->isDelivered("named"));

    testing::LogCapture logs;
    center->respond("unknown", "action_1");
    center->respond("unnamed", "action_1");
    center->respond("number", "action_1");
    queue->runPending();
    EXPECT_TRUE(logs.contains("services", "Could not find handler class: Orbilane.Nobody"));
    EXPECT_TRUE(logs.contains("services", "No action handler class specified in notification userInfo"));
    EXPECT_TRUE(center->isDelivered("unknown"));
    EXPECT_TRUE(center->isDelivered("unnamed"));
    EXPECT_EQ(handled.size(), 3u);
}

TEST_F(UserNotificationManagerTest, TheProgramsTableNamesTheNotificationService) {
    EXPECT_EQ(userNotificationActionHandlers().count("Orbilane.NotificationsService"), 1u);
    EXPECT_EQ(userNotificationActionHandlers().count("NotificationsService"), 0u);
}

}  // namespace
}  // namespace orbilane
