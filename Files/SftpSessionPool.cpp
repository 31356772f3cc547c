#include "Files/SftpSessionPool.h"

#include "Files/BackgroundWork.h"
#include "Platform/Log.h"

#include <thread>

namespace orbilane {

std::shared_ptr<SftpSessionPool> SftpSessionPool::create(SftpEndpoint endpoint, std::size_t poolSize,
                                                         SftpConnector connector) {
    auto pool = std::make_shared<SftpSessionPool>(Passkey{}, std::move(endpoint), std::move(connector));
    for (std::size_t i = 1; i <= poolSize; ++i) {
        auto session = pool->open();
        if (session) {
            pool->sessions_.push_back(std::move(*session));
            Logger::filesystem().debug("Session pool: Created initial session {}/{}", i, poolSize);
        } else {
            Logger::filesystem().error("Session pool: Failed to create initial session {}/{}: {}", i, poolSize,
                                       session.error().description());
        }
    }
    Logger::filesystem().debug("Session pool initialized with {} sessions", pool->sessions_.size());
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
        lock.unlock();
        if (opened) {
            self->addSession(std::move(*opened));
        } else {
            Logger::filesystem().error("Session pool: Failed to create replacement session: {}",
                                       opened.error().description());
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

std::size_t SftpSessionPool::waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace orbilane
