#include "Core/Ble/AsioBleQueue.h"

#include "Platform/DelayedCall.h"

namespace orbilane {

namespace {

// Cancelling drops the closure at once and wakes the timer so its handler returns early.
class TimerCall final : public ScheduledCall {
public:
    TimerCall(std::shared_ptr<DelayedCall> call, std::shared_ptr<asio::steady_timer> timer)
        : call_(std::move(call)), timer_(std::move(timer)) {}

    void cancel() override {
        call_->cancel();
        auto timer = timer_;
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    bool isPending() const override { return call_->isPending(); }

private:
    std::shared_ptr<DelayedCall> call_;
    std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

std::shared_ptr<AsioBleQueue> AsioBleQueue::create(std::shared_ptr<EventLoopGroup> group) {
    return std::make_shared<AsioBleQueue>(Passkey{}, std::move(group));
}

AsioBleQueue::AsioBleQueue(Passkey, std::shared_ptr<EventLoopGroup> group)
    : group_(std::move(group)), strand_(asio::make_strand(group_->context())) {}

void AsioBleQueue::post(std::function<void()> fn) { asio::post(strand_, std::move(fn)); }

std::shared_ptr<ScheduledCall> AsioBleQueue::postAfter(Duration delay, std::function<void()> fn) {
    auto call = std::make_shared<DelayedCall>(std::move(fn));
    auto timer = std::make_shared<asio::steady_timer>(strand_, std::chrono::duration_cast<Clock::duration>(delay));
    timer->async_wait([call, timer](std::error_code) {
        if (auto fn = call->take()) fn();
    });
    return std::make_shared<TimerCall>(call, timer);
}

}  // namespace orbilane
