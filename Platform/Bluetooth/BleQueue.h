#pragma once
// The serial queue the Bluetooth LE transport runs on: every radio callback, timer and table
// access of the transport happens on it, so nothing there needs a lock. In the program it is
// a strand on the transport's event loop; tests use a queue in virtual time.

#include "Platform/MainQueue.h"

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

}  // namespace orbilane
