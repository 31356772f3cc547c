#include "Core/Utils/Timer.h"
#include "fakes/ManualMainQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::ManualMainQueue;
using testing::ScopedMainQueue;

class TimerTest : public ::testing::Test {
protected:
    double elapsed() const { return std::chrono::duration<double>(queue_->now() - ManualMainQueue::start).count(); }

    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scope_{queue_};
};

TEST_F(TimerTest, OneShotFiresOnceAfterItsIntervalAndReleasesTheBlock) {
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    std::vector<double> firedAt;
    std::weak_ptr<Timer> weakTimer;
    {
        auto timer = Timer::compatScheduledTimer(25.0, false, [this, &firedAt, captured](Timer& t) {
            firedAt.push_back(elapsed());
            EXPECT_TRUE(t.isValid());
        });
        weakTimer = timer;
        captured.reset();
        EXPECT_EQ(timer->timeInterval(), 25.0);
        EXPECT_EQ(timer->fireDate(), ManualMainQueue::start + 25s);
    }  // the queue keeps a scheduled timer alive

    queue_->advance(24999ms);
    EXPECT_TRUE(firedAt.empty());
    EXPECT_FALSE(watch.expired());
    queue_->advance(1ms);
    EXPECT_EQ(firedAt, std::vector<double>{25.0});
    EXPECT_TRUE(watch.expired()) << "the holder and its block must go after a one-shot fires";
    EXPECT_TRUE(weakTimer.expired());

    queue_->advance(100s);
    EXPECT_EQ(firedAt.size(), 1u);
    EXPECT_EQ(queue_->timerCount(), 0u);
}

TEST_F(TimerTest, RepeatingKeepsItsCadenceUntilInvalidatedThenReleasesTheBlock) {
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    std::vector<double> firedAt;
    auto timer = Timer::compatScheduledTimer(0.25, true, [this, &firedAt, captured](Timer&) {
        firedAt.push_back(elapsed());
    });
    captured.reset();

    queue_->advance(1s);
    EXPECT_EQ(firedAt, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_TRUE(timer->isValid());
    EXPECT_FALSE(watch.expired());

    timer->invalidate();
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    EXPECT_TRUE(watch.expired()) << "invalidation must release the block";
    queue_->advance(10s);
    EXPECT_EQ(firedAt.size(), 4u);
    EXPECT_EQ(queue_->timerCount(), 0u);
}

TEST_F(TimerTest, RepeatingTimerWithNoOwnerStopsWhenItsBlockInvalidatesIt) {
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    int fires = 0;
    std::weak_ptr<Timer> weakTimer =
        Timer::compatScheduledTimer(*queue_, 30.0, true, [&fires, captured](Timer& timer) {
            if (++fires == 3) timer.invalidate();
        });
    captured.reset();
    EXPECT_FALSE(weakTimer.expired());

    queue_->advance(10min);
    EXPECT_EQ(fires, 3);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(weakTimer.expired()) << "nothing may keep an invalidated timer alive";
}

TEST_F(TimerTest, UnscheduledTimerCountsFromSchedule) {
    int fires = 0;
    auto timer = Timer::compatTimer(15.0, false, [&](Timer&) { ++fires; });
    queue_->advance(20s);
    EXPECT_EQ(fires, 0);
    EXPECT_EQ(timer->fireDate(), std::nullopt);

    timer->schedule(*queue_);
    timer->schedule(*queue_);  // a second schedule changes nothing
    queue_->advance(14s);
    EXPECT_EQ(fires, 0);
    queue_->advance(1s);
    EXPECT_EQ(fires, 1);
    EXPECT_EQ(elapsed(), 35.0);
    EXPECT_FALSE(timer->isValid());
}

TEST_F(TimerTest, FireRunsTheBlockNowAndEndsAOneShot) {
    int fires = 0;
    auto oneShot = Timer::compatScheduledTimer(5.0, false, [&](Timer&) { ++fires; });
    oneShot->fire();
    EXPECT_EQ(fires, 1);
    EXPECT_FALSE(oneShot->isValid());
    queue_->advance(10s);
    EXPECT_EQ(fires, 1);

    auto repeating = Timer::compatScheduledTimer(5.0, true, [&](Timer&) { ++fires; });
    repeating->fire();
    queue_->advance(5s);
    EXPECT_EQ(fires, 3) << "fire() leaves a repeating timer's schedule alone";
    repeating->invalidate();
}

TEST_F(TimerTest, InvalidatedBeforeFirstFiringNeverFires) {
    int fires = 0;
    auto timer = Timer::compatScheduledTimer(1.0, false, [&](Timer&) { ++fires; });
    timer->invalidate();
    timer->schedule(*queue_);
    queue_->advance(5s);
    EXPECT_EQ(fires, 0);
    EXPECT_EQ(queue_->timerCount(), 0u);
}

}  // namespace
}  // namespace orbilane
