#include "Platform/DelayedCall.h"

namespace orbilane {

void DelayedCall::cancel() {
    std::function<void()> dropped;
    {
        std::lock_guard lock(mutex_);
        pending_ = false;
        dropped = std::move(fn_);
        fn_ = nullptr;
    }
    // `dropped` is destroyed outside the lock: its captures may cancel other calls.
}

bool DelayedCall::isPending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::function<void()> DelayedCall::take() {
    std::lock_guard lock(mutex_);
    if (!pending_) return nullptr;
    pending_ = false;
    auto fn = std::move(fn_);
    fn_ = nullptr;
    return fn;
}

}  // namespace orbilane
