#include "Platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orbilane {
namespace {

TEST(NotificationCenterTest, DeliversByNameAndObjectInRegistrationOrder) {
    NotificationCenter center;
    std::vector<std::string> calls;
    int sender = 0;
    int otherSender = 0;

    auto first = center.addObserver("changed", [&](const Notification&) { calls.push_back("first"); });
    auto forSender = center.addObserver("changed", [&](const Notification&) { calls.push_back("sender"); }, &sender);
    auto third = center.addObserver("changed", [&](const Notification& n) {
        calls.push_back("third:" + std::any_cast<std::string>(n.userInfo));
        EXPECT_EQ(n.name, "changed");
    });
    auto unrelated = center.addObserver("other", [&](const Notification&) { calls.push_back("other"); });

    center.post("changed", &sender, std::string("x"));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "sender", "third:x"}));

    calls.clear();
    center.post("changed", &otherSender, std::string("y"));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "third:y"}));
}

TEST(NotificationCenterTest, ObserverLivesAsLongAsItsToken) {
    NotificationCenter center;
    int calls = 0;
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;

    ObserverToken moved;
    {
        auto token = center.addObserver("n", [&calls, captured](const Notification&) { ++calls; });
        captured.reset();
        moved = std::move(token);
    }  // the moved-from token going away removes nothing
    center.post("n");
    EXPECT_EQ(calls, 1);

    moved.reset();
    EXPECT_FALSE(moved);
    EXPECT_TRUE(watch.expired()) << "removal must release the block";
    center.post("n");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, TokenMayOutliveTheCenter) {
    ObserverToken token;
    {
        NotificationCenter center;
        token = center.addObserver("n", [](const Notification&) {});
    }
    token.reset();  // must not touch the destroyed center
    SUCCEED();
}

TEST(NotificationCenterTest, CallbacksMayRemoveObserversAndPostAgain) {
    NotificationCenter center;
    std::vector<std::string> calls;
    ObserverToken self;
    ObserverToken later;

    self = center.addObserver("n", [&](const Notification&) {
        calls.push_back("self");
        self.reset();   // removes itself while running
        later.reset();  // and one not yet called in this post
        center.post("nested");
    });
    later = center.addObserver("n", [&](const Notification&) { calls.push_back("later"); });
    auto nested = center.addObserver("nested", [&](const Notification&) { calls.push_back("nested"); });

    center.post("n");
    center.post("n");
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "nested"}));
}

}  // namespace
}  // namespace orbilane
