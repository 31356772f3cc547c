#include "Core/Utils/LockedWeak.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orbilane {
namespace {

TEST(LockedWeakTest, HandsOutTheReferentOnlyWhileItLivesAndTakeLeavesNoReference) {
    LockedWeak<int> weak;
    EXPECT_EQ(weak.get(), nullptr);

    auto value = std::make_shared<int>(7);
    weak.set(value);
    EXPECT_EQ(weak.get(), value);
    EXPECT_EQ(weak.take(), value);
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_EQ(weak.take(), nullptr);

    weak.set(value);
    value.reset();  // the only owner goes
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_EQ(weak.take(), nullptr);
}

TEST(LockedWeakTest, OfTwoThreadsTakingAtOnceExactlyOneGetsTheReferent) {
    auto value = std::make_shared<int>(1);
    for (int round = 0; round < 200; ++round) {
        LockedWeak<int> weak(value);
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        auto taker = [&] {
            while (!go.load()) std::this_thread::yield();
            if (weak.take()) ++winners;
        };
        std::thread first(taker);
        std::thread second(taker);
        go.store(true);
        first.join();
        second.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace orbilane
