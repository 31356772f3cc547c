#include "Services/ActivityLog.h"

#include "ManualMainQueue.h"
#include "RecordingActivityLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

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

TEST(ActivityLogTest, FourThreadsRecordingAtOnceLeaveTheNewestOfEachInTheirOrder) {
    auto queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped(queue);
    testing::RecordingActivityLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2500; ++i) {
                ActivityLog::record(std::to_string(t) + ":" + std::to_string(i), ActivityLog::Kind::info);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    queue->runPending();

    const auto& entries = ActivityLog::shared().entries();
    ASSERT_EQ(entries.size(), ActivityLog::capacity);
    // Oldest to newest, each thread's lines keep the order it recorded them in.
    std::map<int, int> last;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto colon = it->text.find(':');
        const int thread = std::stoi(it->text.substr(0, colon));
        const int line = std::stoi(it->text.substr(colon + 1));
        if (last.count(thread)) {
            EXPECT_GT(line, last[thread]) << it->text;
        }
        last[thread] = line;
    }
    // Whichever thread finished last, its final line is the newest.
    const auto& newest = entries.front().text;
    EXPECT_EQ(newest.substr(newest.find(':') + 1), "2499");
}

// TZ for one test, restored after it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

TEST(ActivityLogTest, TimesAreLocalHoursAndMinutesWithLeadingZeros) {
    // 2026-03-02 14:05:59 UTC, and 02:40 UTC the next day.
    const std::time_t afternoonUtc = 1772460359;
    const std::time_t nightUtc = afternoonUtc + 12 * 3600 + 35 * 60;
    {
        ScopedTimeZone zone("EST5");
        EXPECT_EQ(ActivityLog::localTime(afternoonUtc), "09:05");
        EXPECT_EQ(ActivityLog::localTime(nightUtc), "21:40");
    }
    {
        ScopedTimeZone zone("UTC0");
        EXPECT_EQ(ActivityLog::localTime(afternoonUtc), "14:05");
        EXPECT_EQ(ActivityLog::localTime(nightUtc), "02:40");
    }
}

TEST(ActivityLogTest, LongTextsAreCutAtACharacterBoundaryAndTheRestKeptAsGiven) {
    const std::string euro = "\xE2\x82\xAC";  // one character, three bytes
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string thousandEuros = [&] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += euro;
        return s;
    }();
    const std::vector<Case> cases = {
        {"", ""},
        {"Sending <b>a%s.txt</b>\nto Pixel", "Sending <b>a%s.txt</b>\nto Pixel"},
        {std::string(1000, 'a'), std::string(1000, 'a')},
        {std::string(1001, 'a'), std::string(1000, 'a')},
        {thousandEuros, thousandEuros},
        {thousandEuros + euro + "x", thousandEuros},
        {std::string(999, 'a') + euro + euro, std::string(999, 'a') + euro},
        // Bytes that are not UTF-8 stay as they are, one character each.
        {std::string(998, 'a') + "\xFF\xFE\xFD", std::string(998, 'a') + "\xFF\xFE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ActivityLog::boundedText(c.text), c.expected) << c.text.size();
    }

    auto queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped(queue);
    testing::RecordingActivityLog log;
    ActivityLog::record(thousandEuros + "tail", ActivityLog::Kind::warn);
    ActivityLog::record("", ActivityLog::Kind::info);
    queue->runPending();
    EXPECT_EQ(log.texts(), (std::vector<std::string>{thousandEuros, ""}));
}

}  // namespace
}  // namespace orbilane
