// The shared budget of payload blocks: who gets a block when, who hears that one came back, and
// that the memory is reused while accounts are open and mostly given back once none is.

#include "Core/Network/PayloadBufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

using Block = PayloadBufferPool::Block;

constexpr std::size_t kBlock = PayloadBufferPool::kBlockCapacity;

// Budget 4 blocks, 3 per account, 1 whatever the budget says.
std::shared_ptr<PayloadBufferPool> smallPool() {
    PayloadBufferPool::Options options;
    options.budget = 4 * kBlock;
    options.accountLimit = 3 * kBlock;
    options.accountReserve = 1 * kBlock;
    return PayloadBufferPool::create(options);
}

TEST(PayloadBufferPoolTest, AccountsGetTheirReserveAlwaysAndMoreOnlyWithinLimitAndBudget) {
    auto pool = smallPool();
    auto a = pool->openAccount();
    auto b = pool->openAccount();
    auto c = pool->openAccount();
    std::vector<Block> held;
    struct Step {
        const char* name;
        PayloadBufferPool::Account* account;
        bool granted;
    };
    const Step steps[] = {
        {"a: first", a.get(), true},
        {"a: second", a.get(), true},
        {"a: third, at its limit", a.get(), true},
        {"a: past its limit", a.get(), false},
        {"b: its reserve, the budget's last block", b.get(), true},
        {"b: past its reserve, budget spent", b.get(), false},
        {"c: its reserve although the budget is spent", c.get(), true},
        {"c: past its reserve", c.get(), false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Block block = step.account->take();
        EXPECT_EQ(static_cast<bool>(block), step.granted);
        if (block) {
            EXPECT_NE(block.data(), nullptr);
            EXPECT_EQ(block.size(), 0u);
            EXPECT_EQ(block.capacity(), kBlock);
            held.push_back(std::move(block));
        }
    }
    EXPECT_EQ(pool->blocksInUse(), 5u);
    EXPECT_EQ(a->blocksHeld(), 3u);

    // One of a's blocks back: the pool is still at its budget, so b waits for a second one.
    held.erase(held.begin());
    EXPECT_EQ(pool->blocksInUse(), 4u);
    EXPECT_FALSE(b->take());
    held.erase(held.begin());
    Block again = b->take();
    EXPECT_TRUE(again);
    EXPECT_EQ(b->blocksHeld(), 2u);
}

TEST(PayloadBufferPoolTest, AWaitingAccountHearsOnceWhenABlockComesBackOnAnyThread) {
    auto pool = smallPool();
    auto greedy = pool->openAccount();
    auto waiting = pool->openAccount();
    std::vector<Block> held;
    for (int i = 0; i < 3; ++i) held.push_back(greedy->take());
    held.push_back(waiting->take());
    ASSERT_FALSE(waiting->take());

    std::atomic<int> wakes{0};
    waiting->notifyWhenAvailable([&] { ++wakes; });
    EXPECT_EQ(wakes, 0);
    std::thread([block = std::move(held.front())]() mutable { block.release(); }).join();
    EXPECT_EQ(wakes, 1);
    held.erase(held.begin());
    held.pop_back();
    EXPECT_EQ(wakes, 1) << "a request is answered once";
    EXPECT_TRUE(waiting->take());

    // Asked when a block could be had already: told at once, not at the next return.
    waiting->notifyWhenAvailable([&] { ++wakes; });
    EXPECT_EQ(wakes, 2);

    // A withdrawn request is never answered.
    std::vector<Block> more;
    while (Block block = waiting->take()) more.push_back(std::move(block));
    waiting->notifyWhenAvailable([&] { ++wakes; });
    waiting->cancelNotification();
    held.clear();
    more.clear();
    EXPECT_EQ(wakes, 2);

    // An account at its own limit sleeps through other accounts' returns, and hears of its own.
    for (int i = 0; i < 3; ++i) held.push_back(greedy->take());
    more.push_back(waiting->take());
    ASSERT_FALSE(greedy->take());
    std::atomic<int> greedyWakes{0};
    greedy->notifyWhenAvailable([&] { ++greedyWakes; });
    more.clear();
    EXPECT_EQ(greedyWakes, 0);
    held.pop_back();
    EXPECT_EQ(greedyWakes, 1);
    EXPECT_TRUE(greedy->take());
}

TEST(PayloadBufferPoolTest, MemoryIsReusedWhileAccountsAreOpenAndMostOfItGivenBackWhenNoneIs) {
    PayloadBufferPool::Options options;
    options.keptWhenIdle = 2 * kBlock;
    auto pool = PayloadBufferPool::create(options);
    auto account = pool->openAccount();
    std::uint8_t* first = nullptr;
    {
        Block block = account->take();
        first = block.data();
        block.data()[0] = 42;
        block.setSize(1);
        // Moving hands the same memory on; the moved-from block holds nothing.
        Block moved = std::move(block);
        EXPECT_FALSE(block);
        EXPECT_EQ(moved.data(), first);
        EXPECT_EQ(moved.bytes().size(), 1u);
        EXPECT_EQ(moved.room(10).size(), 9u);
    }
    EXPECT_EQ(pool->blocksInUse(), 0u);
    Block reused = account->take();
    EXPECT_EQ(reused.data(), first);
    EXPECT_EQ(pool->blocksAllocated(), 1u);

    // A block keeps its account alive: closing the account waits for it.
    std::vector<Block> more;
    for (int i = 0; i < 3; ++i) more.push_back(account->take());
    EXPECT_EQ(pool->blocksAllocated(), 4u);
    account.reset();
    more.clear();
    EXPECT_EQ(pool->blocksAllocated(), 4u);
    // The last block back closes the last account: all but the two kept are given back.
    reused.release();
    EXPECT_EQ(pool->blocksInUse(), 0u);
    EXPECT_EQ(pool->blocksAllocated(), 2u);
    auto next = pool->openAccount();
    Block warm = next->take();
    EXPECT_EQ(pool->blocksAllocated(), 2u);
}

}  // namespace
}  // namespace orbilane
