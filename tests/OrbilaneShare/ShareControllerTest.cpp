#include "OrbilaneShare/ShareController.h"

#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/RecordingShareSignals.h"
#include "fakes/TestDirectory.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using Json = UserDefaults::Json;
using Status = DeviceTransferStatus;
using Statuses = std::vector<DeviceTransferStatus>;
using Strings = std::vector<std::string>;

constexpr double shareNow = 1'700'000'000.0;

Json deviceEntry(const std::string& id, const std::string& name, const std::string& type = "phone") {
    return {{"id", id}, {"name", name}, {"type", type}};
}

class ShareControllerTest : public ::testing::Test {
protected:
    ShareControllerTest() {
        defaults_ = std::make_shared<UserDefaults>(dir_ / "share.json", UserDefaults::CrossProcess{dir_ / "share.lock"});
        channel_ = std::make_shared<ShareHandoffChannel>(AppDefaultsStore(defaults_), signals_);
    }

    AppDefaultsStore& store() { return channel_->store(); }

    // The tray program's side of the store: a fresh heartbeat and these devices.
    void publish(const Json& devices, Json heartbeat = shareNow - 1) {
        defaults_->set(std::string(ShareKeys::appLastHeartbeat), heartbeat);
        defaults_->set(std::string(ShareKeys::reachableDevices), devices);
    }
    void publishThree() {
        publish(Json::array({deviceEntry("a", "Alpha"), deviceEntry("b", "Beta", "tablet"),
                             deviceEntry("c", "Gamma", "laptop")}));
    }

    std::shared_ptr<ShareController> make(bool reachable = true) {
        ShareController::Environment env;
        env.queue = queue_;
        if (reachable) env.channel = channel_;
        env.now = [] { return shareNow; };
        env.collect = [this](std::vector<ShareArgument> items, std::function<void(CollectedItems)> done) {
            collectedItems_ = std::move(items);
            held_.push_back(std::move(done));
        };
        env.items = {{ShareArgument::Kind::file, "/x/a.txt"}, {ShareArgument::Kind::text, "hello"}};
        auto controller = ShareController::create(std::move(env));
        controller->load();
        return controller;
    }

    // The held worker finishes reading with these items.
    void finishReading(CollectedItems items) {
        ASSERT_FALSE(held_.empty());
        auto done = std::move(held_.front());
        held_.erase(held_.begin());
        done(std::move(items));
        queue_->runPending();
    }
    static CollectedItems someItems() { return {{"file:///x/a.txt"}, {"hello"}}; }

    // Plays the tray program: takes every hand-off as its signal goes out.
    void trayTakesHandoffs() {
        signals_->onSend = [this](ShareSignal signal) {
            if (signal == ShareSignal::handoff) taken_.push_back(store().takeHandoff());
        };
    }
    void trayReports(const Json& table) {
        defaults_->set(std::string(ShareKeys::transferStatuses), table);
        signals_->send(ShareSignal::status);
        queue_->runPending();
    }
    std::size_t handoffsSent() const {
        return static_cast<std::size_t>(std::count(signals_->sent.begin(), signals_->sent.end(), ShareSignal::handoff));
    }

    std::filesystem::path dir_ = testing::freshTestDirectory("share-controller");
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<testing::ManualMainQueue> queue_ = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped_{queue_};
    std::shared_ptr<testing::RecordingShareSignals> signals_ = std::make_shared<testing::RecordingShareSignals>();
    std::shared_ptr<ShareHandoffChannel> channel_;
    std::vector<std::function<void(CollectedItems)>> held_;
    std::vector<ShareArgument> collectedItems_;
    std::vector<ShareHandoffRecord> taken_;
};

TEST_F(ShareControllerTest, DevicesAreOfferedOnlyWhileTheHeartbeatIsFresh) {
    struct Case {
        const char* what;
        std::optional<Json> heartbeat;
        bool listed;
    };
    const std::vector<Case> cases = {{"59.9 s old", shareNow - 59.9, true},
                                     {"60 s old", shareNow - 60, false},
                                     {"in the future", shareNow + 86400.0 * 365, true},
                                     {"zero (the tray program quit)", 0.0, false},
                                     {"absent", std::nullopt, false},
                                     {"text", "1700000000", false}};
    for (const auto& c : cases) {
        defaults_->remove(std::string(ShareKeys::appLastHeartbeat));
        defaults_->set(std::string(ShareKeys::reachableDevices), Json::array({deviceEntry("a", "Alpha")}));
        if (c.heartbeat) defaults_->set(std::string(ShareKeys::appLastHeartbeat), *c.heartbeat);
        auto controller = make();
        EXPECT_EQ(controller->validDeviceEntries().size(), c.listed ? 1u : 0u) << c.what;
        EXPECT_EQ(controller->viewModel().deviceStatuses().size(), controller->validDeviceEntries().size());
    }
    // Without a session bus nothing can reach the tray program.
    publish(Json::array({deviceEntry("a", "Alpha")}));
    EXPECT_TRUE(make(false)->validDeviceEntries().empty());
}

TEST_F(ShareControllerTest, EntriesThatAreNotObjectsAreLeftOutAndFieldsOfAnotherTypeReadAsAbsent) {
    publish(Json::array({deviceEntry("a", "Alpha"), "junk", 5, Json{{"id", "b"}}, Json{{"id", 7}, {"name", "Seven"}}}));
    auto controller = make();
    const auto& entries = controller->validDeviceEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].at("name"), "Alpha");
    EXPECT_EQ(entries[1], (ShareController::DeviceEntry{{"id", "b"}}));
    EXPECT_EQ(entries[2], (ShareController::DeviceEntry{{"name", "Seven"}}));
    // A store that is not a list of entries offers nothing.
    publish(Json{{"id", "a"}});
    EXPECT_TRUE(make()->validDeviceEntries().empty());
}

TEST_F(ShareControllerTest, AHandOffClearsTheDevicesOldStatusWritesAllThreeKeysAndSignalsLast) {
    publishThree();
    auto controller = make();
    // The tray program reported on two devices earlier in this sheet; an earlier hand-off left
    // a list behind.
    store().setTransferStatus("a", ShareTransferStatus::failed);
    store().setTransferStatus("b", ShareTransferStatus::success);
    defaults_->set(std::string(ShareKeys::sharedTexts), Json::array({"old text"}));
    std::optional<Json> atSignal;
    signals_->onSend = [&](ShareSignal signal) {
        if (signal == ShareSignal::handoff) atSignal = defaults_->dictionaryRepresentation();
    };
    controller->viewModel().setStatus(0, Status::failed);
    controller->shareToDevice(0);
    EXPECT_EQ(controller->viewModel().deviceStatuses()[0], Status::transferring);
    EXPECT_FALSE(atSignal);
    finishReading({{"file:///x/a.txt", "file:///x/b%20c.txt"}, {}});
    ASSERT_TRUE(atSignal) << "no hand-off signal";
    EXPECT_EQ(signals_->sent, std::vector<ShareSignal>{ShareSignal::handoff});
    EXPECT_EQ((*atSignal)[std::string(ShareKeys::transferStatuses)], (Json{{"b", "success"}}));
    EXPECT_EQ((*atSignal)[std::string(ShareKeys::selectedDevice)], "a");
    EXPECT_EQ((*atSignal)[std::string(ShareKeys::fileBookmarkData)],
              Json::array({"file:///x/a.txt", "file:///x/b%20c.txt"}));
    EXPECT_EQ((*atSignal)[std::string(ShareKeys::sharedTexts)], Json::array());
    EXPECT_EQ(controller->viewModel().deviceStatuses()[0], Status::transferring);
}

TEST_F(ShareControllerTest, ItemsAreReadOnceAndPicksWhileReadingAreDropped) {
    publishThree();
    trayTakesHandoffs();
    auto controller = make();
    controller->shareToDevice(1);
    EXPECT_TRUE(controller->viewModel().isCollectingAttachments());
    controller->shareToDevice(2);
    controller->shareToDevice(1);
    EXPECT_EQ(held_.size(), 1u) << "the items were read twice";
    EXPECT_EQ(controller->viewModel().deviceStatuses(), (Statuses{Status::idle, Status::transferring, Status::idle}));
    EXPECT_EQ(collectedItems_, (std::vector<ShareArgument>{{ShareArgument::Kind::file, "/x/a.txt"},
                                                           {ShareArgument::Kind::text, "hello"}}));

    finishReading(someItems());
    EXPECT_FALSE(controller->viewModel().isCollectingAttachments());
    EXPECT_EQ(controller->viewModel().cachedBookmarks(), Strings{"file:///x/a.txt"});
    ASSERT_EQ(taken_.size(), 1u);
    EXPECT_EQ(taken_[0].selectedDevice, "b");

    // Read once: the next pick hands off at once with the same items.
    controller->shareToDevice(2);
    EXPECT_TRUE(held_.empty());
    ASSERT_EQ(taken_.size(), 2u);
    EXPECT_EQ(taken_[1].selectedDevice, "c");
    EXPECT_EQ(taken_[1].bookmarks, Strings{"file:///x/a.txt"});
    EXPECT_EQ(taken_[1].texts, Strings{"hello"});
    // A device on its way or sent cannot be picked; a failed one can.
    controller->shareToDevice(2);
    EXPECT_EQ(taken_.size(), 2u);
    trayReports({{"b", "failed"}, {"c", "success"}});
    controller->shareToDevice(2);
    controller->shareToDevice(1);
    ASSERT_EQ(taken_.size(), 3u);
    EXPECT_EQ(taken_[2].selectedDevice, "b");
    EXPECT_EQ(controller->viewModel().deviceStatuses(), (Statuses{Status::idle, Status::transferring, Status::sent}));
}

TEST_F(ShareControllerTest, OneStatusSignalMarksEveryReportedDeviceAndIgnoresTheRest) {
    publishThree();
    auto controller = make();
    for (auto index : {0, 1, 2}) controller->viewModel().setStatus(index, Status::transferring);
    trayReports({{"a", "success"}, {"b", "failed"}, {"c", "pending"}, {"zz", "success"}});
    EXPECT_EQ(controller->viewModel().deviceStatuses(),
              (Statuses{Status::sent, Status::failed, Status::transferring}));
    // A table of another type changes nothing.
    trayReports(Json::array({"success"}));
    EXPECT_EQ(controller->viewModel().deviceStatuses(),
              (Statuses{Status::sent, Status::failed, Status::transferring}));
}

TEST_F(ShareControllerTest, APickWithNothingToSendOrNoIdFailsAtOnceWithoutWritingOrSignalling) {
    publish(Json::array({deviceEntry("a", "Alpha"), Json{{"name", "No id"}, {"type", "phone"}}}));
    auto controller = make();
    testing::LogCapture log;
    // Every file was missing and there was no text.
    controller->shareToDevice(0);
    finishReading({});
    EXPECT_EQ(controller->viewModel().deviceStatuses()[0], Status::failed);
    EXPECT_TRUE(log.contains("sharing", "Nothing to share"));
    // The entry without an id.
    controller->shareToDevice(1);
    EXPECT_EQ(controller->viewModel().deviceStatuses()[1], Status::failed);
    EXPECT_TRUE(log.contains("sharing", "has no id"));

    EXPECT_TRUE(signals_->sent.empty());
    EXPECT_EQ(store().selectedDevice(), std::nullopt);
    EXPECT_EQ(store().fileBookmarks(), std::nullopt);
    // Failed devices can be picked again; the sheet now offers Done.
    EXPECT_TRUE(controller->viewModel().isInteractive(0));
    EXPECT_TRUE(controller->viewModel().hasInitiatedAnyShare());
}

TEST_F(ShareControllerTest, AHandOffWaitsForTheTrayToTakeTheEarlierOne) {
    publishThree();
    auto controller = make();
    // A hand-off of another run is still in the slot.
    store().writeHandoff({"other", {"file:///other"}, {}});
    controller->shareToDevice(0);
    finishReading(someItems());
    queue_->advance(750ms);
    EXPECT_EQ(handoffsSent(), 0u);
    EXPECT_EQ(store().selectedDevice(), "other");
    // The tray program takes it; the next look writes ours.
    EXPECT_EQ(store().takeHandoff().selectedDevice, "other");
    queue_->advance(250ms);
    EXPECT_EQ(handoffsSent(), 1u);
    EXPECT_EQ(store().selectedDevice(), "a");
}

TEST_F(ShareControllerTest, AnUntakenHandOffIsReplacedAfterTenSecondsWithANotice) {
    publishThree();
    auto controller = make();
    store().writeHandoff({"stale-device", {"file:///other"}, {}});
    testing::LogCapture log;
    controller->shareToDevice(0);
    finishReading(someItems());
    queue_->advance(9750ms);
    EXPECT_EQ(handoffsSent(), 0u);
    queue_->advance(250ms);
    EXPECT_EQ(handoffsSent(), 1u);
    EXPECT_EQ(store().selectedDevice(), "a");
    EXPECT_EQ(store().sharedTexts(), Strings{"hello"});
    EXPECT_TRUE(log.contains("sharing", "stale-device"));
    EXPECT_EQ(queue_->timerCount(), 0u);
}

TEST_F(ShareControllerTest, DismissingCancelsBeforeAPickAndCompletesAfterAndClearsTheStatusTable) {
    publishThree();
    {
        testing::LogCapture log;
        auto controller = make();
        EXPECT_EQ(signals_->observerCount(ShareSignal::status), 1u);
        EXPECT_EQ(controller->dismiss(), 1);
        EXPECT_TRUE(log.contains("sharing", "cancelled"));
        EXPECT_EQ(signals_->observerCount(ShareSignal::status), 0u);
    }
    trayTakesHandoffs();
    auto controller = make();
    controller->shareToDevice(0);
    finishReading(someItems());
    trayReports({{"a", "failed"}});
    // Done, also when every transfer failed; the table goes with the sheet.
    EXPECT_EQ(controller->dismiss(), 0);
    EXPECT_EQ(store().defaults()->object(ShareKeys::transferStatuses), std::nullopt);
    // After release nothing is taken any more.
    trayReports({{"a", "success"}});
    EXPECT_EQ(controller->viewModel().deviceStatuses()[0], Status::failed);
}

TEST_F(ShareControllerTest, OpeningTheSheetClearsResultsOfAnEarlierSheet) {
    publishThree();
    store().setTransferStatus("a", ShareTransferStatus::success);
    auto controller = make();
    EXPECT_TRUE(store().transferStatuses().empty());
    EXPECT_EQ(controller->viewModel().deviceStatuses()[0], Status::idle);
}

}  // namespace
}  // namespace orbilane
