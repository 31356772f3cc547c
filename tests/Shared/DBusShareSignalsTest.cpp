#include "Shared/DBusShareSignals.h"
#include "Shared/ShareHandoffChannel.h"

#include "fakes/ManualMainQueue.h"
#include "fakes/PrivateDBus.h"
#include "fakes/TestDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using testing::ManualMainQueue;
using testing::PrivateDBus;

// Each program with its own bus connection and its own view of the store file.
struct Program {
    std::shared_ptr<DBusConnection> connection;
    std::shared_ptr<ShareHandoffChannel> channel;
};

class DBusShareSignalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.running());
        tray = open();
        share = open();
        ASSERT_TRUE(tray.connection && share.connection);
    }

    Program open() const {
        auto connection = bus.connect();
        if (!connection) return {};
        auto defaults =
            std::make_shared<UserDefaults>(dir_ / "share.json", UserDefaults::CrossProcess{dir_ / "share.lock"});
        return {connection, std::make_shared<ShareHandoffChannel>(AppDefaultsStore(defaults),
                                                                  std::make_shared<DBusShareSignals>(connection))};
    }
    // Once a later call is answered, the connection's match rules are in place on the bus.
    static void settle(const Program& program) {
        ASSERT_TRUE(program.connection->callSync(
            {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping"}));
    }

    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    PrivateDBus bus;
    fs::path dir_ = testing::freshTestDirectory("share-signals-test");
    Program tray;
    Program share;
};

TEST_F(DBusShareSignalsTest, EachSignalArrivesAfterTheWriteItAnnounces) {
    // Each observer reads the store the moment its signal arrives.
    std::vector<ShareHandoffRecord> handoffs;
    std::vector<std::map<std::string, std::string>> statuses;
    auto handoffObservation =
        tray.channel->observeHandoffs(main, [&] { handoffs.push_back(tray.channel->store().takeHandoff()); });
    auto statusObservation =
        share.channel->observeStatuses(main, [&] { statuses.push_back(share.channel->store().transferStatuses()); });
    settle(tray);
    settle(share);

    share.channel->handOff({"phone", {"file:///tmp/a.txt"}, {"hello"}});
    ASSERT_TRUE(main->runUntil([&] { return !handoffs.empty(); }));
    EXPECT_EQ(handoffs[0].selectedDevice, "phone");
    EXPECT_EQ(handoffs[0].bookmarks, std::vector<std::string>{"file:///tmp/a.txt"});
    EXPECT_EQ(handoffs[0].texts, std::vector<std::string>{"hello"});

    tray.channel->reportTransferStatus("phone", ShareTransferStatus::success);
    ASSERT_TRUE(main->runUntil([&] { return !statuses.empty(); }));
    EXPECT_EQ(statuses[0], (std::map<std::string, std::string>{{"phone", "success"}}));
    EXPECT_EQ(handoffs.size(), 1u) << "a status is not a hand-off";

    // Ended observations hear nothing more; the other one still does.
    handoffObservation.reset();
    share.channel->handOff({"tablet", {}, {"again"}});
    tray.channel->reportTransferStatus("tablet", ShareTransferStatus::failed);
    ASSERT_TRUE(main->runUntil([&] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses[1].at("tablet"), "failed");
    EXPECT_EQ(handoffs.size(), 1u);
    EXPECT_EQ(statuses.size(), 2u) << "a hand-off is not a status";
}

TEST_F(DBusShareSignalsTest, SignalsCarryTheNamesTheShareProgramListensFor) {
    std::vector<DBusSignal> seen;
    auto subscription = share.connection->subscribe({"", "", "org.zentrovia.share", ""}, main,
                                                    [&](const DBusSignal& signal) { seen.push_back(signal); });
    settle(share);
    tray.channel->reportTransferStatus("phone", ShareTransferStatus::success);
    share.channel->handOff({"phone", {}, {"x"}});
    ASSERT_TRUE(main->runUntil([&] { return seen.size() == 2; }));
    std::set<std::string> names;
    for (const auto& signal : seen) {
        EXPECT_EQ(signal.path, "/org/zentrovia/share");
        EXPECT_TRUE(signal.args.empty());
        names.insert(signal.interface + "." + signal.member);
    }
    EXPECT_EQ(names, (std::set<std::string>{"org.zentrovia.share.status", "org.zentrovia.share.handoff"}));
}

}  // namespace
}  // namespace orbilane
