#pragma once
// The Bluetooth LE transport's serial queue in the program: a strand on its event loop.

#include "Core/Network/EventLoopGroup.h"
#include "Platform/Bluetooth/BleQueue.h"

#include <asio.hpp>

#include <functional>
#include <memory>

namespace orbilane {

// A strand on an event loop; delayed calls are steady timers on it. The queue keeps its loop
// alive, so a call posted late (by a radio thread) is queued, never posted to a freed loop.
class AsioBleQueue final : public BleQueue, public std::enable_shared_from_this<AsioBleQueue> {
    struct Passkey {};

public:
    static std::shared_ptr<AsioBleQueue> create(std::shared_ptr<EventLoopGroup> group);
    AsioBleQueue(Passkey, std::shared_ptr<EventLoopGroup> group);

    void post(std::function<void()> fn) override;
    std::shared_ptr<ScheduledCall> postAfter(Duration delay, std::function<void()> fn) override;
    Clock::time_point now() const override { return Clock::now(); }
    bool isCurrent() const override { return strand_.running_in_this_thread(); }

private:
    std::shared_ptr<EventLoopGroup> group_;
    asio::strand<asio::io_context::executor_type> strand_;
};

}  // namespace orbilane
