// The programs' main queue on Qt's event loop: posted calls in order from any thread, delayed
// calls by the queue's clock (virtual here), cancellation, invokeSync across threads, and what
// happens to calls still queued when the queue goes.

#include "UI/QtMainQueue.h"

#include "LogCapture.h"
#include "UiTestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

// Runs Qt's loop until `predicate` holds or `timeout` of real time passed.
bool spinUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A clock that moves only when the test says so.
struct ManualClock {
    MainQueue::Clock::time_point now = MainQueue::Clock::time_point(std::chrono::hours(1000));
    QtMainQueue::ClockSource source() {
        return [this] { return now; };
    }
};

class QtMainQueueTest : public ::testing::Test {
protected:
    ManualClock clock;
    std::unique_ptr<QtMainQueue> queue = std::make_unique<QtMainQueue>(clock.source());
    std::vector<std::string> ran;

    std::function<void()> record(std::string name) {
        return [this, name = std::move(name)] { ran.push_back(name); };
    }
};

TEST_F(QtMainQueueTest, PostedCallsRunOnTheGuiThreadInPostingOrderFromAnyThread) {
    EXPECT_TRUE(queue->isMainThread());
    queue->post(record("a"));
    std::atomic<bool> workerIsMain{true};
    std::thread worker([&] {
        workerIsMain = queue->isMainThread();
        queue->post(record("b"));
        queue->post([this] {
            ran.push_back(queue->isMainThread() ? "c on main" : "c elsewhere");
        });
    });
    worker.join();
    EXPECT_TRUE(ran.empty()) << "posting never runs the call at once";
    ASSERT_TRUE(spinUntil([&] { return ran.size() == 3; }));
    EXPECT_FALSE(workerIsMain);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c on main"}));
}

TEST_F(QtMainQueueTest, DelayedCallsFallDueByTheQueuesClockInDueThenSchedulingOrder) {
    EXPECT_EQ(queue->now(), clock.now);
    auto late = queue->postAfter(2s, record("late"));
    queue->postAfter(1s, record("first"));
    queue->postAfter(1s, record("second"));
    auto cancelled = queue->postAfter(1s, record("cancelled"));
    cancelled->cancel();
    EXPECT_FALSE(cancelled->isPending());

    testing::processQtEvents();
    queue->runDueTimers();
    EXPECT_TRUE(ran.empty());

    clock.now += 999ms;
    queue->runDueTimers();
    EXPECT_TRUE(ran.empty());
    clock.now += 1ms;
    queue->runDueTimers();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(late->isPending());

    late->cancel();
    clock.now += 5s;
    queue->runDueTimers();
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(QtMainQueueTest, ACallThatReschedulesItselfAtOnceWaitsForTheNextPass) {
    // Without this a zero-delay chain would spin inside one pass and starve the loop.
    std::function<void()> again = [&] {
        ran.push_back("tick");
        queue->postAfter(0s, again);
    };
    queue->postAfter(0s, again);
    queue->runDueTimers();
    EXPECT_EQ(ran.size(), 1u);
    queue->runDueTimers();
    EXPECT_EQ(ran.size(), 2u);
}

TEST(QtMainQueueRealTime, TheQtTimerRunsCallsScheduledFromOtherThreads) {
    QtMainQueue queue;
    std::atomic<int> ran{0};
    std::thread worker([&] { queue.postAfter(5ms, [&] { ran += queue.isMainThread() ? 1 : 100; }); });
    worker.join();
    auto cancelled = queue.postAfter(5ms, [&] { ran += 1000; });
    cancelled->cancel();
    ASSERT_TRUE(spinUntil([&] { return ran.load() != 0; }));
    spinUntil([] { return false; }, 30ms);  // room for the cancelled call, which must not run
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(QtMainQueueTest, InvokeSyncRunsOnTheGuiThreadAndHandsBackResultsAndErrors) {
    std::atomic<bool> done{false};
    int result = 0;
    std::string error;
    std::thread worker([&] {
        result = queue->invokeSyncResult([&] { return queue->isMainThread() ? 42 : -1; });
        try {
            queue->invokeSync([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(error, "boom");
    // On the main thread it runs at once.
    queue->invokeSync([&] { result = 7; });
    EXPECT_EQ(result, 7);
}

TEST_F(QtMainQueueTest, DestroyingTheQueueDropsQueuedCallsUnrunAndReleasesWhatTheyHeld) {
    // Releasing the closures is also what tells a waiting invokeSync that its call is gone.
    auto held = std::make_shared<int>(1);
    queue->post([held, this] { ran.push_back("posted"); });
    std::thread worker([&] { queue->post([held, this] { ran.push_back("posted elsewhere"); }); });
    worker.join();
    queue->postAfter(1s, [held, this] { ran.push_back("delayed"); });
    EXPECT_EQ(held.use_count(), 4);

    queue.reset();
    EXPECT_EQ(held.use_count(), 1);
    testing::processQtEvents();
    EXPECT_TRUE(ran.empty());
}

TEST_F(QtMainQueueTest, ACallThatThrowsIsLoggedAndTheLoopGoesOn) {
    testing::LogCapture logs;
    queue->post([] { throw std::runtime_error("bad call"); });
    queue->post(record("next"));
    queue->postAfter(0s, [] { throw std::runtime_error("bad timer"); });
    queue->postAfter(0s, record("next timer"));
    ASSERT_TRUE(spinUntil([&] { return ran.size() == 2; }));
    EXPECT_TRUE(logs.contains("general", "bad call"));
    EXPECT_TRUE(logs.contains("general", "bad timer"));
}

}  // namespace
}  // namespace orbilane
