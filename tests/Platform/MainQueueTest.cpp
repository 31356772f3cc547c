#include "Platform/MainQueue.h"
#include "Platform/RunLoopMainQueue.h"
#include "fakes/ManualMainQueue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::ManualMainQueue;
using testing::ScopedMainQueue;

// Seconds of virtual time since the queue started.
double elapsed(const ManualMainQueue& queue) {
    return std::chrono::duration<double>(queue.now() - ManualMainQueue::start).count();
}

TEST(ManualMainQueueTest, TimersRunInDueOrderAtTheirDueTime) {
    ManualMainQueue queue;
    std::vector<std::string> log;
    auto record = [&](const char* name) { log.push_back(fmt::format("{}@{:g}", name, elapsed(queue))); };

    queue.postAfter(3s, [&] { record("A"); });
    queue.postAfter(1s, [&] {
        record("B");
        queue.post([&] { record("B-post"); });
        queue.postAfter(1s, [&] { record("E"); });
    });
    queue.postAfter(1s, [&] { record("C"); });
    queue.postAfter(10s, [&] { record("D"); });

    EXPECT_EQ(queue.runPending(), 0u);  // nothing is due before time moves
    EXPECT_EQ(queue.advance(5s), 5u);
    EXPECT_EQ(log, (std::vector<std::string>{"B@1", "C@1", "B-post@1", "E@2", "A@3"}));
    EXPECT_EQ(elapsed(queue), 5.0);
    EXPECT_EQ(queue.timerCount(), 1u);
    EXPECT_EQ(queue.nextTimerDue(), ManualMainQueue::start + 10s);

    EXPECT_TRUE(queue.advanceToNextTimer());
    EXPECT_EQ(log.back(), "D@10");
    EXPECT_FALSE(queue.advanceToNextTimer());
}

TEST(ManualMainQueueTest, RunPendingRunsWhatCallsPostButNotFutureTimers) {
    ManualMainQueue queue;
    std::vector<int> order;
    queue.post([&] {
        order.push_back(1);
        queue.post([&] { order.push_back(3); });
        queue.postAfter(0s, [&] { order.push_back(4); });
        queue.postAfter(1ns, [&] { order.push_back(99); });
    });
    queue.post([&] { order.push_back(2); });
    EXPECT_EQ(queue.runPending(), 4u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(queue.now(), ManualMainQueue::start);
    EXPECT_EQ(queue.timerCount(), 1u);
}

TEST(ManualMainQueueTest, CancelledTimersNeverRunAndReleaseTheirClosure) {
    ManualMainQueue queue;
    int runs = 0;
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;

    auto early = queue.postAfter(1s, [&runs, captured] { ++runs; });
    captured.reset();
    EXPECT_TRUE(early->isPending());
    early->cancel();
    early->cancel();  // idempotent
    EXPECT_FALSE(early->isPending());
    EXPECT_TRUE(watch.expired()) << "cancel must drop the closure at once";

    // A timer cancelled by one due at the same moment, after both came due.
    std::shared_ptr<ScheduledCall> second;
    queue.postAfter(2s, [&] { second->cancel(); });
    second = queue.postAfter(2s, [&] { ++runs; });

    auto ran = queue.postAfter(3s, [&] { ++runs; });
    EXPECT_EQ(queue.timerCount(), 3u);
    queue.advance(10s);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(ran->isPending());
    ran->cancel();  // after it ran: harmless
    EXPECT_EQ(queue.timerCount(), 0u);
}

TEST(ManualMainQueueTest, RunUntilRunsCallsPostedFromAnotherThread) {
    ManualMainQueue queue;
    int count = 0;
    std::atomic<bool> workerOnMain{true};
    std::thread worker([&] {
        workerOnMain = queue.isMainThread();
        for (int i = 0; i < 100; ++i) queue.post([&] { ++count; });
    });
    EXPECT_TRUE(queue.runUntil([&] { return count == 100; }));
    worker.join();
    EXPECT_FALSE(workerOnMain);
    EXPECT_TRUE(queue.isMainThread());

    // Nothing more arrives: false once the wall-clock timeout passes.
    EXPECT_FALSE(queue.runUntil([&] { return count == 101; }, 20ms));
}

TEST(ManualMainQueueTest, InvokeSyncFromAnotherThreadWaitsForTheMainThread) {
    ManualMainQueue queue;
    std::atomic<bool> done{false};
    bool ranOnMain = false;
    int result = 0;
    std::thread worker([&] {
        queue.invokeSync([&] { ranOnMain = queue.isMainThread(); });
        result = queue.invokeSyncResult([] { return 42; });
        done = true;
    });
    EXPECT_TRUE(queue.runUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(result, 42);

    // On the main thread it runs inline, with nothing queued.
    bool inline_ = false;
    queue.invokeSync([&] { inline_ = true; });
    EXPECT_TRUE(inline_);
    EXPECT_EQ(queue.queuedCount(), 0u);
}

TEST(ManualMainQueueTest, InvokeSyncFailsInsteadOfHangingWhenTheQueueDropsTheCall) {
    auto queue = std::make_shared<ManualMainQueue>();
    std::atomic<int> outcome{0};  // 1 returned, 2 threw
    std::thread worker([&, raw = queue.get()] {
        try {
            raw->invokeSync([] {});
            outcome = 1;
        } catch (const std::runtime_error&) {
            outcome = 2;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue->queuedCount() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(queue->queuedCount(), 1u);
    queue.reset();  // destroys the queued call unrun
    worker.join();
    EXPECT_EQ(outcome, 2);
}

TEST(ManualMainQueueTest, InvokeSyncPassesOnWhatTheCallThrows) {
    ManualMainQueue queue;
    std::atomic<bool> caught{false};
    std::thread worker([&] {
        try {
            queue.invokeSync([] { throw std::invalid_argument("bad"); });
        } catch (const std::invalid_argument&) {
            caught = true;
        }
    });
    EXPECT_TRUE(queue.runUntil([&] { return caught.load(); }));
    worker.join();
}

TEST(ScopedMainQueueTest, InstallsAndRestoresTheMainQueue) {
    auto before = MainQueue::main();
    auto outer = std::make_shared<ManualMainQueue>();
    {
        ScopedMainQueue scopeOuter(outer);
        EXPECT_EQ(MainQueue::main(), outer);
        auto inner = std::make_shared<ManualMainQueue>();
        {
            ScopedMainQueue scopeInner(inner);
            EXPECT_EQ(MainQueue::main(), inner);
        }
        EXPECT_EQ(MainQueue::main(), outer);
    }
    EXPECT_EQ(MainQueue::main(), before);
}

// Real time from here on: waits are short and bounded generously for a loaded machine.

class RunLoopMainQueueTest : public ::testing::Test {
protected:
    void startLoop() {
        loop_ = std::thread([this] { queue_.run(); });
    }
    void TearDown() override {
        queue_.stop();
        if (loop_.joinable()) loop_.join();
    }

    RunLoopMainQueue queue_;
    std::thread loop_;
};

TEST_F(RunLoopMainQueueTest, RunsPostsInOrderAndTimersByDueTime) {
    std::vector<std::string> order;  // touched only on the loop thread
    std::atomic<bool> onLoop{true};
    queue_.postAfter(100ms, [&] {
        order.push_back("late");
        queue_.stop();
    });
    queue_.postAfter(1ms, [&] { order.push_back("soon"); });
    auto cancelled = queue_.postAfter(2ms, [&] { order.push_back("cancelled"); });
    cancelled->cancel();
    queue_.post([&] { order.push_back("first"); });
    queue_.post([&] {
        order.push_back("second");
        onLoop = queue_.isMainThread();
    });
    startLoop();
    loop_.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "soon", "late"}));
    EXPECT_TRUE(onLoop);
    EXPECT_FALSE(queue_.isMainThread());
}

TEST_F(RunLoopMainQueueTest, TimerFiresNoEarlierThanItsDelay) {
    startLoop();
    const auto posted = RunLoopMainQueue::Clock::now();
    auto firedAt = queue_.invokeSyncResult([&] {
        auto fired = std::make_shared<std::promise<RunLoopMainQueue::Clock::time_point>>();
        queue_.postAfter(20ms, [fired] { fired->set_value(RunLoopMainQueue::Clock::now()); });
        return fired->get_future();
    });
    ASSERT_EQ(firedAt.wait_for(10s), std::future_status::ready);
    EXPECT_GE(firedAt.get() - posted, 20ms);
}

TEST_F(RunLoopMainQueueTest, InvokeSyncFromAnotherThreadRunsOnTheLoop) {
    startLoop();
    std::thread::id loopThread;
    const int value = queue_.invokeSyncResult([&] {
        loopThread = std::this_thread::get_id();
        return 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(loopThread, loop_.get_id());

    // Nested: a call on the loop that uses invokeSync runs inline rather than deadlocking.
    bool nested = false;
    queue_.invokeSync([&] { queue_.invokeSync([&] { nested = true; }); });
    EXPECT_TRUE(nested);
}

TEST_F(RunLoopMainQueueTest, StopBeforeRunReturnsAtOnceAndRestartRunsAgain) {
    int runs = 0;
    queue_.post([&] { ++runs; });
    queue_.stop();
    queue_.run();  // would hang if stop() were lost
    EXPECT_EQ(runs, 0);

    queue_.restart();
    queue_.post([&] { queue_.stop(); });
    queue_.run();
    EXPECT_EQ(runs, 1);  // the call left queued ran on the second run
}

}  // namespace
}  // namespace orbilane
