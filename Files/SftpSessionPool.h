#pragma once
// Further SFTP sessions to one server, lent one caller at a time, so that whole-file loads run
// beside browsing and transfers. Its sessions are opened side by side in the background, so a
// caller waits for the first login only. Callers wait in arrival order when none is idle; a dead
// session met on the way is dropped, and one that comes back dead is replaced. When the pool has
// no session at all (none idle, none lent, none being opened), the first caller gets a new one
// opened for it, or `connectionFailed`; waiters left behind when the last opening fails get
// `connectionFailed` too. After shutdown() every request fails and returned sessions are closed.

#include "Files/SftpSession.h"

#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

namespace orbilane {

class SftpSessionPool : public std::enable_shared_from_this<SftpSessionPool> {
    struct Passkey {};

public:
    using Acquired = Result<std::shared_ptr<SftpSession>, FileError>;

    // Starts opening `poolSize` sessions at once, each on a thread of its own, and returns at
    // once; those that fail are left out.
    static std::shared_ptr<SftpSessionPool> create(SftpEndpoint endpoint, std::size_t poolSize, SftpConnector connector);
    SftpSessionPool(Passkey, SftpEndpoint endpoint, SftpConnector connector);

    // Blocks until a session is free. Every session acquired must be released once.
    Acquired acquire();
    void release(std::shared_ptr<SftpSession> session);
    void addSession(std::shared_ptr<SftpSession> session);
    void shutdown();

    std::size_t idleCount() const;
    std::size_t waiterCount() const;
    std::size_t openingCount() const;

private:
    struct Waiter {
        std::promise<Acquired> promise;
    };

    Acquired open();
    // Opens a session on a thread of its own and hands it (or the error) to `waiter`, or to the
    // pool when there is none.
    void openInBackground(std::shared_ptr<Waiter> waiter);

    const SftpEndpoint endpoint_;
    const SftpConnector connector_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<SftpSession>> sessions_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::size_t lent_ = 0;
    std::size_t opening_ = 0;
    bool shuttingDown_ = false;
};

}  // namespace orbilane
