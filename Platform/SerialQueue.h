#pragma once
// A serial queue with a thread of its own (the counterpart of a labelled dispatch queue). It
// offers the main queue's interface, so code that runs on either kind takes the same type and
// tests can hand it a queue in virtual time; here isMainThread() means "on this queue".

#include "Platform/MainQueue.h"

#include <memory>
#include <string>
#include <thread>

namespace orbilane {

class RunLoopMainQueue;

class SerialQueue final : public MainQueue {
public:
    explicit SerialQueue(std::string label);
    // Stops the thread; calls still queued are dropped. Safe on the queue's own thread, which
    // then winds down by itself.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> fn) override;
    std::shared_ptr<ScheduledCall> postAfter(Duration delay, std::function<void()> fn) override;
    bool isMainThread() const override;
    Clock::time_point now() const override { return Clock::now(); }

    const std::string& label() const { return label_; }

private:
    std::string label_;
    // Shared with the thread, so the loop outlives a destructor that runs on the queue itself.
    std::shared_ptr<RunLoopMainQueue> loop_;
    std::thread thread_;
};

}  // namespace orbilane
