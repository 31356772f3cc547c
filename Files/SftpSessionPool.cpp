#include "Files/SftpSessionPool.h"

#include "Files/BackgroundWork.h"
#include "Platform/Log.h"

#include <thread>

namespace orbilane {

std::shared_ptr<SftpSessionPool> SftpSessionPool::create(SftpEndpoint endpoint, std::size_t poolSize,
                                                         SftpConnector connector) {
    auto pool = std::make_shared<SftpSessionPool>(Passkey{}, std::move(endpoint), std::move(connector));
    {
        std::lock_guard lock(pool->mutex_);
        pool->opening_ = poolSize;
    }
    for (std::size_t i = 0; i < poolSize; ++i) pool->openInBackground(nullptr);
    Logger::filesystem().debug("Session pool: opening {} sessions", poolSize);
    return pool;
}

SftpSessionPool::SftpSessionPool(Passkey, SftpEndpoint endpoint, SftpConnector connector)
    : endpoint_(std::move(endpoint)), connector_(std::move(connector)) {}

SftpSessionPool::Acquired SftpSessionPool::open() { return connector_(endpoint_); }

SftpSessionPool::Acquired SftpSessionPool::acquire() {
    std::shared_ptr<Waiter> waiter;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (shuttingDown_) return unexpected(FileError::sftp(SftpError::connectionFailed));
            if (sessions_.empty()) break;
            auto session = std::move(sessions_.front());
            sessions_.pop_front();
            lock.unlock();
            const bool active = session->isActive();
            lock.lock();
            if (!active) {
                Logger::filesystem().debug("Session pool: Found dead session, discarding");
                continue;
            }
            ++lent_;
            Logger::filesystem().debug("Session pool: Acquired session. Remaining: {}", sessions_.size());
            return session;
        }
        waiter = std::make_shared<Waiter>();
        waiters_.push_back(waiter);
        Logger::filesystem().debug("Session pool: No sessions available, waiting. Waiters: {}", waiters_.size());
        // Nothing lent and nothing on its way: no release would ever come, so open one now.
        if (lent_ == 0 && opening_ == 0) {
            ++opening_;
            waiters_.pop_back();
            lock.unlock();
            auto opened = open();
            lock.lock();
            --opening_;
            if (!opened) {
                Logger::filesystem().error("Session pool: Failed to open a session: {}", opened.error().description());
                return unexpected(FileError::sftp(SftpError::connectionFailed));
            }
            if (shuttingDown_) {
                (*opened)->close();
                return unexpected(FileError::sftp(SftpError::connectionFailed));
            }
            ++lent_;
            return opened;
        }
    }
    return waiter->promise.get_future().get();
}

void SftpSessionPool::release(std::shared_ptr<SftpSession> session) {
    if (!session) return;
    std::unique_lock lock(mutex_);
    if (lent_ > 0) --lent_;
    if (shuttingDown_) {
        lock.unlock();
        BackgroundWork::start([session] { session->close(); });
        return;
    }
    lock.unlock();
    const bool active = session->isActive();
    lock.lock();
    if (!waiters_.empty()) {
        auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        if (active) {
            ++lent_;
            Logger::filesystem().debug("Session pool: Released session to waiter. Waiters remaining: {}",
                                       waiters_.size());
            lock.unlock();
            waiter->promise.set_value(std::move(session));
            return;
        }
        ++opening_;
        lock.unlock();
        openInBackground(std::move(waiter));
        return;
    }
    if (!active) {
        Logger::filesystem().debug("Session pool: Session dead, creating replacement");
        ++opening_;
        lock.unlock();
        openInBackground(nullptr);
        return;
    }
    sessions_.push_back(std::move(session));
    Logger::filesystem().debug("Session pool: Released session. Pool size: {}", sessions_.size());
}

void SftpSessionPool::openInBackground(std::shared_ptr<Waiter> waiter) {
    BackgroundWork::start([self = shared_from_this(), waiter = std::move(waiter)] {
        auto opened = self->open();
        std::unique_lock lock(self->mutex_);
        --self->opening_;
        if (waiter) {
            if (opened && self->shuttingDown_) {
                (*opened)->close();
                opened = unexpected(FileError::sftp(SftpError::connectionFailed));
            }
            if (opened) ++self->lent_;
            lock.unlock();
            waiter->promise.set_value(std::move(opened));
            return;
        }
        if (opened) {
            // Handed on under the same lock that counted the opening done, so a failure
            // elsewhere never sees an empty pool while this session is on its way in.
            auto session = std::move(*opened);
            if (self->shuttingDown_) {
                lock.unlock();
                session->close();
                return;
            }
            if (!self->waiters_.empty()) {
                auto first = std::move(self->waiters_.front());
                self->waiters_.pop_front();
                ++self->lent_;
                lock.unlock();
                first->promise.set_value(std::move(session));
                return;
            }
            self->sessions_.push_back(std::move(session));
            return;
        }
        Logger::filesystem().error("Session pool: Failed to open a session: {}", opened.error().description());
        // Nothing left that could ever serve the callers waiting: no idle session, none lent
        // to come back, none on its way.
        if (!self->sessions_.empty() || self->lent_ > 0 || self->opening_ > 0) return;
        std::deque<std::shared_ptr<Waiter>> waiters;
        waiters.swap(self->waiters_);
        lock.unlock();
        for (auto& stranded : waiters) {
            stranded->promise.set_value(unexpected(FileError::sftp(SftpError::connectionFailed)));
        }
    });
}

void SftpSessionPool::addSession(std::shared_ptr<SftpSession> session) {
    std::unique_lock lock(mutex_);
    if (shuttingDown_) {
        lock.unlock();
        session->close();
        return;
    }
    if (!waiters_.empty()) {
        auto waiter = std::move(waiters_.front());
        waiters_.pop_front();
        ++lent_;
        lock.unlock();
        waiter->promise.set_value(std::move(session));
        return;
    }
    sessions_.push_back(std::move(session));
}

void SftpSessionPool::shutdown() {
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::deque<std::shared_ptr<SftpSession>> sessions;
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        waiters.swap(waiters_);
        sessions.swap(sessions_);
    }
    for (auto& waiter : waiters) waiter->promise.set_value(unexpected(FileError::sftp(SftpError::connectionFailed)));
    for (auto& session : sessions) session->close();
    Logger::filesystem().debug("Session pool: Shutdown complete");
}

std::size_t SftpSessionPool::idleCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::size_t SftpSessionPool::openingCount() const {
    std::lock_guard lock(mutex_);
    return opening_;
}

std::size_t SftpSessionPool::waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace orbilane
