#pragma once
// Blocks for payload bytes in flight, drawn from one budget that every payload socket of the
// pool shares: ciphertext waiting for its socket, plaintext waiting for its stream. Each socket
// draws through an account of its own. An account may always hold a few blocks, so no transfer
// waits for another one to make progress; beyond those it gets blocks only while the account
// is under its limit and the pool under its budget. So memory stays bounded however many
// transfers run, and a socket that gets no block simply pauses.
//
// Blocks are recycled and never cleared. When no account is open any more, the pool keeps a
// few for the next transfer, whose first bytes then need no fresh memory, and gives the rest
// back to the system. Thread-safe; a block may be returned on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orbilane {

class PayloadBufferPool : public std::enable_shared_from_this<PayloadBufferPool> {
public:
    // What a block is filled to: the plaintext of one write, or of one delivery to a stream.
    // Large, so that the threads hand each other few blocks.
    static constexpr std::size_t kBlockSize = 256 * 1024;
    // Room for the TLS records around a full block of plaintext, whatever the cipher.
    static constexpr std::size_t kBlockCapacity = kBlockSize + 16 * 1024;

    struct Options {
        // Blocks in use by all accounts together, past their reserves.
        std::size_t budget = 16 * 1024 * 1024;
        // Blocks in use by one account.
        std::size_t accountLimit = 2 * 1024 * 1024;
        // Blocks an account gets whatever the budget says: one in the hands of each strand.
        std::size_t accountReserve = 2 * kBlockCapacity;
        // Blocks kept when no account is open.
        std::size_t keptWhenIdle = 4 * kBlockCapacity;
    };

    class Account;

    // A block taken from an account; returns to it when destroyed. Move-only.
    class Block {
    public:
        Block() = default;
        ~Block() { release(); }
        Block(Block&& other) noexcept { *this = std::move(other); }
        Block& operator=(Block&& other) noexcept;
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;

        explicit operator bool() const { return data_ != nullptr; }
        std::uint8_t* data() const { return data_; }
        std::size_t size() const { return size_; }
        void setSize(std::size_t size) { size_ = size; }
        std::size_t capacity() const { return kBlockCapacity; }
        // The filled part, and the part after it up to `limit` bytes in all.
        std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
        std::span<std::uint8_t> room(std::size_t limit = kBlockCapacity) const {
            return {data_ + size_, limit > size_ ? limit - size_ : 0};
        }
        // Returns the block now.
        void release();

    private:
        friend class Account;
        Block(std::uint8_t* data, std::shared_ptr<Account> account) : data_(data), account_(std::move(account)) {}

        std::uint8_t* data_ = nullptr;
        std::size_t size_ = 0;
        std::shared_ptr<Account> account_;
    };

    class Account : public std::enable_shared_from_this<Account> {
    public:
        explicit Account(std::shared_ptr<PayloadBufferPool> pool) : pool_(std::move(pool)) {}
        ~Account();
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        // A block, or an empty one when the account may not hold more now.
        Block take();
        // `wake` runs once, on the thread that returns a block, when a block comes back and
        // take() may succeed (another account may be quicker); at once, on this thread, when
        // take() would succeed already. Replaces an earlier request.
        void notifyWhenAvailable(std::function<void()> wake);
        // Drops a request made with notifyWhenAvailable.
        void cancelNotification();
        std::size_t blocksHeld() const;

    private:
        friend class PayloadBufferPool;
        friend class Block;
        // Under the pool's lock.
        bool mayTake() const;
        void give(std::uint8_t* data);

        const std::shared_ptr<PayloadBufferPool> pool_;
        // Guarded by the pool's lock.
        std::size_t held_ = 0;
        bool waiting_ = false;
        std::function<void()> wake_;
    };

    static std::shared_ptr<PayloadBufferPool> create(Options options);
    static std::shared_ptr<PayloadBufferPool> create() { return create(Options{}); }
    ~PayloadBufferPool();
    PayloadBufferPool(const PayloadBufferPool&) = delete;
    PayloadBufferPool& operator=(const PayloadBufferPool&) = delete;

    std::shared_ptr<Account> openAccount();

    const Options& options() const { return options_; }
    // Blocks in use, and blocks whose memory the pool holds (in use or kept for reuse).
    std::size_t blocksInUse() const;
    std::size_t blocksAllocated() const;

private:
    explicit PayloadBufferPool(Options options) : options_(options) {}

    void forget(Account& account);

    const Options options_;
    mutable std::mutex mutex_;
    std::vector<std::uint8_t*> free_;
    std::size_t inUse_ = 0;
    std::size_t allocated_ = 0;
    std::size_t accounts_ = 0;
    // Accounts that asked to be told when a block comes back.
    std::vector<Account*> waiters_;
};

}  // namespace orbilane
