#pragma once
// A weak reference that one thread replaces while others read it, as a delegate or an owner
// is: every access takes the lock, and a read hands out a strong reference or none.

#include <memory>
#include <mutex>
#include <utility>

namespace orbilane {

template <class T>
class LockedWeak {
public:
    LockedWeak() = default;
    explicit LockedWeak(std::weak_ptr<T> value) : value_(std::move(value)) {}
    LockedWeak(const LockedWeak&) = delete;
    LockedWeak& operator=(const LockedWeak&) = delete;

    // The referent while it lives, else none.
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_.lock();
    }

    void set(std::weak_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

    // The referent while it lives, and no reference from now on, in one step: of two threads
    // that take at once, only one gets it.
    std::shared_ptr<T> take() {
        std::lock_guard lock(mutex_);
        auto value = value_.lock();
        value_.reset();
        return value;
    }

private:
    mutable std::mutex mutex_;
    std::weak_ptr<T> value_;
};

}  // namespace orbilane
