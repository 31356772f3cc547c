#include "Services/ActivityLog.h"

#include "ManualMainQueue.h"
#include "RecordingActivityLog.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace orbilane {
namespace {

TEST(ActivityLogTest, EntriesGoInOnTheMainQueueNewestFirstKeepingTheNewest200) {
    auto queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped(queue);
    testing::RecordingActivityLog log;
    int changes = 0;
    auto token = ActivityLog::shared().observe([&] { ++changes; });

    std::thread other([] {
        for (int i = 0; i < 150; ++i) ActivityLog::record("from another thread " + std::to_string(i), ActivityLog::Kind::info);
    });
    other.join();
    for (int i = 0; i < 100; ++i) ActivityLog::record("line " + std::to_string(i), ActivityLog::Kind::transfer);
    EXPECT_TRUE(ActivityLog::shared().entries().empty()) << "nothing goes in before the main queue runs";

    queue->runPending();
    const auto& entries = ActivityLog::shared().entries();
    ASSERT_EQ(entries.size(), ActivityLog::capacity);
    EXPECT_EQ(entries.front().text, "line 99");
    EXPECT_EQ(entries.front().kind, ActivityLog::Kind::transfer);
    EXPECT_EQ(entries.back().text, "from another thread 50");
    EXPECT_EQ(changes, 250);
    std::set<std::uint64_t> ids;
    for (const auto& entry : entries) {
        ids.insert(entry.id);
        EXPECT_TRUE(std::regex_match(entry.time, std::regex("[0-2][0-9]:[0-5][0-9]"))) << entry.time;
    }
    EXPECT_EQ(ids.size(), entries.size());

    token.reset();
    ActivityLog::record("unobserved", ActivityLog::Kind::warn);
    queue->runPending();
    EXPECT_EQ(changes, 250);
    EXPECT_EQ(log.texts().back(), "unobserved");
}

}  // namespace
}  // namespace orbilane
