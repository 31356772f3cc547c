#include "Core/Network/PayloadBufferPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <utility>

namespace orbilane {

namespace {

// Whole pages straight from the system, so that freeing them lowers the resident size at
// once instead of leaving them in an allocator's free lists.
std::uint8_t* mapBlock() {
    void* memory = ::mmap(nullptr, PayloadBufferPool::kBlockCapacity, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(memory);
}

void unmapBlock(std::uint8_t* data) { ::munmap(data, PayloadBufferPool::kBlockCapacity); }

std::size_t blocksFor(std::size_t bytes) { return std::max<std::size_t>(1, bytes / PayloadBufferPool::kBlockCapacity); }

}  // namespace

// MARK: - Block

PayloadBufferPool::Block& PayloadBufferPool::Block::operator=(Block&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        account_ = std::move(other.account_);
    }
    return *this;
}

void PayloadBufferPool::Block::release() {
    if (data_ == nullptr) return;
    auto account = std::move(account_);
    account->give(std::exchange(data_, nullptr));
    size_ = 0;
}

// MARK: - Account

PayloadBufferPool::Account::~Account() { pool_->forget(*this); }

bool PayloadBufferPool::Account::mayTake() const {
    const Options& options = pool_->options_;
    if (held_ < blocksFor(options.accountReserve)) return true;
    return held_ < blocksFor(options.accountLimit) && pool_->inUse_ < blocksFor(options.budget);
}

PayloadBufferPool::Block PayloadBufferPool::Account::take() {
    PayloadBufferPool& pool = *pool_;
    std::uint8_t* data = nullptr;
    {
        std::lock_guard lock(pool.mutex_);
        if (!mayTake()) return {};
        if (!pool.free_.empty()) {
            data = pool.free_.back();
            pool.free_.pop_back();
        } else {
            ++pool.allocated_;
        }
        ++pool.inUse_;
        ++held_;
    }
    if (data == nullptr) {
        try {
            data = mapBlock();
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(pool.mutex_);
            --pool.allocated_;
            --pool.inUse_;
            --held_;
            return {};
        }
    }
    return Block(data, shared_from_this());
}

void PayloadBufferPool::Account::notifyWhenAvailable(std::function<void()> wake) {
    {
        std::lock_guard lock(pool_->mutex_);
        // A block that came back since take() failed: no need to wait for the next one.
        if (!mayTake()) {
            wake_ = std::move(wake);
            if (!waiting_) {
                waiting_ = true;
                pool_->waiters_.push_back(this);
            }
            return;
        }
    }
    wake();
}

void PayloadBufferPool::Account::cancelNotification() {
    std::function<void()> dropped;
    std::lock_guard lock(pool_->mutex_);
    if (!waiting_) return;
    waiting_ = false;
    dropped = std::move(wake_);
    wake_ = nullptr;
    auto& waiters = pool_->waiters_;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), this), waiters.end());
}

std::size_t PayloadBufferPool::Account::blocksHeld() const {
    std::lock_guard lock(pool_->mutex_);
    return held_;
}

void PayloadBufferPool::Account::give(std::uint8_t* data) {
    PayloadBufferPool& pool = *pool_;
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(pool.mutex_);
        --held_;
        --pool.inUse_;
        pool.free_.push_back(data);
        // Only those that may take a block now: an account at its own limit sleeps on while
        // other sockets' blocks come and go.
        std::erase_if(pool.waiters_, [&](Account* waiter) {
            if (!waiter->mayTake()) return false;
            waiter->waiting_ = false;
            wakes.push_back(std::move(waiter->wake_));
            waiter->wake_ = nullptr;
            return true;
        });
    }
    for (auto& wake : wakes) {
        if (wake) wake();
    }
}

// MARK: - Pool

std::shared_ptr<PayloadBufferPool> PayloadBufferPool::create(Options options) {
    return std::shared_ptr<PayloadBufferPool>(new PayloadBufferPool(options));
}

PayloadBufferPool::~PayloadBufferPool() {
    for (std::uint8_t* data : free_) unmapBlock(data);
}

std::shared_ptr<PayloadBufferPool::Account> PayloadBufferPool::openAccount() {
    {
        std::lock_guard lock(mutex_);
        ++accounts_;
    }
    return std::make_shared<Account>(shared_from_this());
}

void PayloadBufferPool::forget(Account& account) {
    std::vector<std::uint8_t*> unused;
    std::function<void()> dropped;
    {
        std::lock_guard lock(mutex_);
        if (account.waiting_) {
            waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &account), waiters_.end());
            dropped = std::move(account.wake_);
        }
        // Every block of an account holds the account, so none is out when it goes: with the
        // last account gone the pool is idle.
        const std::size_t kept = options_.keptWhenIdle / kBlockCapacity;
        if (--accounts_ == 0 && free_.size() > kept) {
            unused.assign(free_.begin() + static_cast<std::ptrdiff_t>(kept), free_.end());
            free_.resize(kept);
            allocated_ -= unused.size();
        }
    }
    for (std::uint8_t* data : unused) unmapBlock(data);
}

std::size_t PayloadBufferPool::blocksInUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

std::size_t PayloadBufferPool::blocksAllocated() const {
    std::lock_guard lock(mutex_);
    return allocated_;
}

}  // namespace orbilane
