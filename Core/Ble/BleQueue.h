#pragma once
// The serial queue the Bluetooth LE transport runs on: every radio callback, timer and table
// access of the transport happens on it, so nothing there needs a lock. In the program it is
// a strand on the transport's event loop; tests use a queue in virtual time.

#include "Core/Network/EventLoopGroup.h"
#include "Platform/MainQueue.h"

#include <asio.hpp>

#include <functional>
#include <memory>

namespace orbilane {

class BleQueue {
public:
    using Clock = MainQueue::Clock;
    using Duration = MainQueue::Duration;

    virtual ~BleQueue() = default;

    // Runs fn on the queue after what is already queued. Safe from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the queue once `delay` has passed on its clock.
    virtual std::shared_ptr<ScheduledCall> postAfter(Duration delay, std::function<void()> fn) = 0;
    virtual Clock::time_point now() const = 0;
    // True while the calling thread runs a call of this queue.
    virtual bool isCurrent() const = 0;
};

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
