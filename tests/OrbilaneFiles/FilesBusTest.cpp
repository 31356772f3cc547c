// Orbilane Files on a session bus of the test's own: Open delivers its URLs, calls with the
// wrong types are refused with a D-Bus error, and a second instance finds the name taken and
// hands its URLs to the first.

// Before any Qt header: the bus layer has a member named `signals`, a Qt macro.
#include "OrbilaneFiles/FilesBus.h"
#include "ManualMainQueue.h"
#include "PrivateDBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

class FilesBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.running());
        first_ = bus_.connect();
        second_ = bus_.connect();
        ASSERT_TRUE(first_ && second_);
        auto claimed = FilesBus::claim(first_, queue_, [this](const std::vector<std::string>& urls) {
            received_.insert(received_.end(), urls.begin(), urls.end());
        });
        ASSERT_TRUE(claimed) << claimed.error().describe();
        files_ = std::move(*claimed);
    }

    // Calls on a thread of its own while the test runs the handlers' queue.
    DBusReply call(const std::string& member, std::vector<DBusValue> args) {
        DBusReply reply = unexpected(DBusError{DBusError::failed, "no answer"});
        std::atomic<bool> answered{false};
        std::thread caller([&] {
            reply = second_->callSync({FilesBus::busName, FilesBus::objectPath, FilesBus::applicationInterface, member,
                                       std::move(args)});
            answered = true;
        });
        while (!answered) {
            queue_->runPending();
            std::this_thread::sleep_for(1ms);
        }
        caller.join();
        queue_->runPending();
        return reply;
    }

    testing::PrivateDBus bus_;
    std::shared_ptr<testing::ManualMainQueue> queue_ = std::make_shared<testing::ManualMainQueue>();
    std::shared_ptr<DBusConnection> first_;
    std::shared_ptr<DBusConnection> second_;
    std::unique_ptr<FilesBus> files_;
    std::vector<std::string> received_;
};

TEST_F(FilesBusTest, OpenDeliversItsUrlsAndWrongTypesAreRefused) {
    const std::map<std::string, DBusValue> platformData;
    auto opened = call("Open", {std::vector<std::string>{"sftp://a:b@h/#One", "sftp://a:b@h/#Two"}, platformData});
    ASSERT_TRUE(opened) << opened.error().describe();
    EXPECT_EQ(received_, (std::vector<std::string>{"sftp://a:b@h/#One", "sftp://a:b@h/#Two"}));

    received_.clear();
    for (auto args : {std::vector<DBusValue>{std::string("sftp://a:b@h/")},
                      std::vector<DBusValue>{std::int32_t(7), platformData},
                      std::vector<DBusValue>{}}) {
        auto refused = call("Open", std::move(args));
        ASSERT_FALSE(refused);
        EXPECT_FALSE(refused.error().name.empty());
    }
    EXPECT_TRUE(received_.empty());
    EXPECT_TRUE(call("Activate", {platformData}));
    EXPECT_FALSE(call("ActivateAction", {std::string("quit"), std::vector<DBusValue>{}, platformData}));
}

TEST_F(FilesBusTest, ASecondInstanceHandsItsUrlsOver) {
    auto taken = FilesBus::claim(second_, queue_, [](const std::vector<std::string>&) { FAIL(); });
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().is(DBusError::nameTaken));
    std::thread handing([&] { EXPECT_TRUE(FilesBus::handOver(*second_, {"sftp://a:b@h/#Handed"})); });
    for (int i = 0; i < 2000 && received_.empty(); ++i) {
        queue_->runPending();
        std::this_thread::sleep_for(1ms);
    }
    handing.join();
    EXPECT_EQ(received_, std::vector<std::string>{"sftp://a:b@h/#Handed"});
}

}  // namespace
}  // namespace orbilane
