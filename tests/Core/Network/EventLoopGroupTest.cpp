#include "Core/Network/EventLoopGroup.h"

#include <gtest/gtest.h>

#include <future>

namespace orbilane {
namespace {

TEST(EventLoopGroupTest, RunsHandlersOnItsOwnThreadAndStops) {
    EventLoopGroup group("test-loop");
    std::promise<bool> ranInLoop;
    asio::post(group.context(), [&] { ranInLoop.set_value(group.isInLoopThread()); });
    EXPECT_TRUE(ranInLoop.get_future().get());
    EXPECT_FALSE(group.isInLoopThread());
    group.shutdown();
    group.shutdown();
}

TEST(EventLoopGroupTest, CanBeReleasedByOneOfItsOwnHandlers) {
    // The last owner of a link's group may be a handler on that very loop.
    auto group = std::make_shared<EventLoopGroup>("test-loop");
    auto& context = group->context();
    std::promise<void> released;
    asio::post(context, [holder = std::move(group), &released]() mutable {
        holder.reset();
        released.set_value();
    });
    EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace orbilane
