// Where payload sockets run: one loop, run by as many threads as the placed sockets keep busy.

#include "Core/Payload/PayloadLoopPool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace orbilane {
namespace {

std::shared_ptr<PayloadLoopPool> poolOf(std::size_t threads) {
    PayloadLoopPool::Options options;
    options.name = "test-pool";
    options.threads = threads;
    return PayloadLoopPool::create(options);
}

// Posts `count` handlers that each wait until all of them run at once, and returns the threads
// they ran on; times out (and reports fewer) when the loop has fewer threads than that.
std::set<std::thread::id> threadsRunningAtOnce(asio::io_context& loop, std::size_t count) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t arrived = 0;
        std::size_t left = 0;
        std::set<std::thread::id> threads;
    };
    auto gate = std::make_shared<Gate>();
    for (std::size_t i = 0; i < count; ++i) {
        asio::post(loop, [gate, count] {
            std::unique_lock lock(gate->mutex);
            ++gate->arrived;
            gate->changed.notify_all();
            if (gate->changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return gate->arrived >= count; })) {
                gate->threads.insert(std::this_thread::get_id());
            }
            ++gate->left;
            gate->changed.notify_all();
        });
    }
    std::unique_lock lock(gate->mutex);
    gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->left == count; });
    return gate->threads;
}

TEST(PayloadLoopPoolTest, ThreadsFollowThePlacedSocketsUpToTheMost) {
    auto pool = poolOf(4);
    ASSERT_EQ(pool->maxThreads(), 4u);
    // Idle: two threads, so a first socket's steps never wait for each other.
    EXPECT_EQ(pool->wantedThreads(), 2u);
    auto first = pool->place();
    EXPECT_EQ(&first->context(), &first->ioContext());
    EXPECT_EQ(first->buffers(), pool->buffers());
    EXPECT_EQ(pool->wantedThreads(), 2u);
    std::vector<std::shared_ptr<PayloadLoopPool::Placement>> more;
    for (int i = 0; i < 5; ++i) more.push_back(pool->place());
    EXPECT_EQ(pool->wantedThreads(), 4u);
    EXPECT_EQ(threadsRunningAtOnce(first->context(), 4).size(), 4u);

    // With the sockets gone, the surplus threads park: three handlers that need each other
    // no longer all run at once.
    more.clear();
    first.reset();
    EXPECT_EQ(pool->wantedThreads(), 2u);
    auto placement = pool->place();
    EXPECT_LT(threadsRunningAtOnce(placement->context(), 3).size(), 3u);
    EXPECT_EQ(threadsRunningAtOnce(placement->context(), 2).size(), 2u);
}

TEST(PayloadLoopPoolTest, APlacementKeepsThePoolAliveAndThePoolMayEndOnItsOwnThread) {
    auto pool = poolOf(1);
    auto placement = pool->place();
    std::weak_ptr<PayloadLoopPool> weak = pool;
    pool.reset();
    EXPECT_FALSE(weak.expired());
    // The last placement goes in a handler of the pool's own loop.
    std::promise<void> ran;
    asio::io_context& loop = placement->context();
    asio::post(loop, [&ran, placement = std::move(placement)]() mutable {
        placement.reset();
        ran.set_value();
    });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace orbilane
