#include "Platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsCallsInOrderOnItsOwnThread) {
    SerialQueue queue("org.zentrovia.Test");
    EXPECT_FALSE(queue.isMainThread());
    std::vector<int> order;
    std::thread::id ranOn;
    for (int i = 0; i < 100; ++i) queue.post([&order, i] { order.push_back(i); });
    const bool onQueue = queue.invokeSyncResult([&] {
        ranOn = std::this_thread::get_id();
        return queue.isMainThread();
    });
    EXPECT_TRUE(onQueue);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueueTest, DelayedCallsRunNoEarlierThanDueAndCancelledOnesNever) {
    SerialQueue queue("org.zentrovia.Test");
    std::promise<MainQueue::Clock::time_point> fired;
    std::atomic<bool> cancelledRan{false};
    const auto start = MainQueue::Clock::now();
    auto cancelled = queue.postAfter(10ms, [&] { cancelledRan = true; });
    cancelled->cancel();
    queue.postAfter(30ms, [&] { fired.set_value(MainQueue::Clock::now()); });
    auto future = fired.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_GE(future.get() - start, 30ms);
    EXPECT_FALSE(cancelledRan);
}

TEST(SerialQueueTest, ReleasedFromItsOwnThreadItWindsDownThere) {
    auto queue = std::make_shared<SerialQueue>("org.zentrovia.Test");
    std::promise<void> released;
    auto* raw = queue.get();
    raw->post([queue = std::move(queue), &released]() mutable {
        queue.reset();  // the last reference: the queue is destroyed on its own thread
        released.set_value();
    });
    EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace orbilane
