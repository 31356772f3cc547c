#include "Services/RemoteDisplay/DesktopShareConsent.h"

#include "fakes/FakeDesktopShareConsent.h"
#include "fakes/ManualMainQueue.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using Answer = DesktopShareConsent::Answer;

struct ConsentFixture {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    std::shared_ptr<testing::FakeDesktopShareConsent> dialog = std::make_shared<testing::FakeDesktopShareConsent>();
    DesktopShareConsentRequests requests{dialog, queue};
    std::vector<std::string> answers;
    void ask(const std::string& id) {
        requests.ask(id, "Tablet", [this, id](Answer a) { answers.push_back(id + (a == Answer::allow ? " allow" : " deny")); });
    }
};

TEST(DesktopShareConsentTest, AllowAndDenyAreAnsweredOnce) {
    ConsentFixture f;
    f.ask("a");
    f.ask("b");
    EXPECT_EQ(f.dialog->asked, (std::vector<std::string>{"a Tablet", "b Tablet"}));
    ASSERT_TRUE(f.dialog->answer("a", Answer::allow));
    ASSERT_TRUE(f.dialog->answer("b", Answer::deny));
    EXPECT_EQ(f.answers, (std::vector<std::string>{"a allow", "b deny"}));
    // The 30 s that follow change nothing.
    f.queue->advance(std::chrono::seconds(60));
    EXPECT_EQ(f.answers.size(), 2u);
}

TEST(DesktopShareConsentTest, ThirtySecondsWithoutAnAnswerDenyAndWithdraw) {
    ConsentFixture f;
    f.ask("a");
    f.queue->advance(std::chrono::seconds(29));
    EXPECT_TRUE(f.answers.empty());
    f.queue->advance(std::chrono::seconds(1));
    EXPECT_EQ(f.answers, std::vector<std::string>{"a deny"});
    EXPECT_EQ(f.dialog->withdrawn, std::vector<std::string>{"a"});
    EXPECT_FALSE(f.requests.isAsking("a"));
}

TEST(DesktopShareConsentTest, ARepeatedRequestKeepsOneQuestionAndCancelAnswersNothing) {
    ConsentFixture f;
    f.ask("a");
    f.queue->advance(std::chrono::seconds(20));
    f.ask("a");
    EXPECT_EQ(f.dialog->asked.size(), 1u);
    f.queue->advance(std::chrono::seconds(10));  // the first question's 30 s
    EXPECT_EQ(f.answers, std::vector<std::string>{"a deny"});

    f.ask("b");
    auto late = f.dialog->open["b"];
    f.requests.cancel("b");
    late(Answer::allow);  // a window answered after its device went
    f.queue->advance(std::chrono::seconds(60));
    EXPECT_EQ(f.answers, std::vector<std::string>{"a deny"});
    EXPECT_EQ(f.dialog->withdrawn.back(), "b");
}

}  // namespace
}  // namespace orbilane
