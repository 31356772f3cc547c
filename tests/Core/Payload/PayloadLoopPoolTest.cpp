// Where payload sockets run: each on two loops, the least busy ones, given back when done.

#include "Core/Payload/PayloadLoopPool.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace orbilane {
namespace {

std::shared_ptr<PayloadLoopPool> poolOf(std::size_t loops) {
    PayloadLoopPool::Options options;
    options.name = "test-pool";
    options.loops = loops;
    return PayloadLoopPool::create(options);
}

TEST(PayloadLoopPoolTest, SocketsSpreadOverTheLeastBusyLoopsAndGiveThemBack) {
    auto pool = poolOf(3);
    ASSERT_EQ(pool->loopCount(), 3u);
    auto first = pool->place();
    // The TLS engine and the socket never share a loop when there are two or more.
    EXPECT_NE(&first->context(), &first->ioContext());
    // The next socket's own strand goes to the loop nobody uses yet.
    auto second = pool->place();
    EXPECT_NE(&second->context(), &first->context());
    EXPECT_NE(&second->context(), &first->ioContext());
    EXPECT_NE(&second->context(), &second->ioContext());

    // With both gone, the loops are equally idle again: a new socket starts where the first did.
    asio::io_context* firstLoop = &first->context();
    first.reset();
    second.reset();
    EXPECT_EQ(&pool->place()->context(), firstLoop);

    // Every loop runs work, each on a thread of its own.
    std::set<std::thread::id> threads;
    std::vector<std::shared_ptr<PayloadLoopPool::Placement>> placements;
    for (int i = 0; i < 3; ++i) placements.push_back(pool->place());
    for (const auto& placement : placements) {
        for (asio::io_context* loop : {&placement->context(), &placement->ioContext()}) {
            std::promise<std::thread::id> ran;
            asio::post(*loop, [&] { ran.set_value(std::this_thread::get_id()); });
            threads.insert(ran.get_future().get());
        }
    }
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(placements.front()->buffers(), pool->buffers());
}

TEST(PayloadLoopPoolTest, OneLoopCarriesBothStrandsAndAPlacementKeepsThePoolAlive) {
    auto pool = poolOf(1);
    auto placement = pool->place();
    EXPECT_EQ(&placement->context(), &placement->ioContext());
    std::weak_ptr<PayloadLoopPool> weak = pool;
    pool.reset();
    EXPECT_FALSE(weak.expired());
    std::promise<void> ran;
    asio::post(placement->context(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    placement.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace orbilane
