#pragma once
// The Bluetooth LE transport's serial queue in tests: it runs on the test's main queue, in
// virtual time, so the transport's 4, 12, 20 and 30 s timers run at once and in a fixed order.

#include "Platform/Bluetooth/BleQueue.h"
#include "Platform/MainQueue.h"

#include <memory>

namespace orbilane::testing {

class ManualBleQueue final : public BleQueue {
public:
    explicit ManualBleQueue(std::shared_ptr<MainQueue> main) : main_(std::move(main)) {}

    void post(std::function<void()> fn) override { main_->post(std::move(fn)); }
    std::shared_ptr<ScheduledCall> postAfter(Duration delay, std::function<void()> fn) override {
        return main_->postAfter(delay, std::move(fn));
    }
    Clock::time_point now() const override { return main_->now(); }
    bool isCurrent() const override { return main_->isMainThread(); }

private:
    std::shared_ptr<MainQueue> main_;
};

}  // namespace orbilane::testing
