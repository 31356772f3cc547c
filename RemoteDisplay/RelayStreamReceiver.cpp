#include "RemoteDisplay/RelayStreamReceiver.h"

#include "Platform/Log.h"
#include "Platform/SerialQueue.h"
#include "RemoteDisplay/StreamFrameReader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace orbilane {

struct RelayStreamReceiver::State {
    std::string token;
    AccessUnitHandler onAccessUnit;
    std::function<void(const std::string&)> onEnded;
    RelayChannelOpener openChannel;
    std::unique_ptr<SerialQueue> queue;

    // Guards fd and running, so that a socket the open call returns after a stop is closed at
    // once instead of kept.
    std::mutex mutex;
    int fd = -1;
    bool running = true;
    bool started = false;
    bool loopEnded = false;

    bool isRunning() {
        std::lock_guard lock(mutex);
        return running;
    }
    ~State() {
        if (fd >= 0) ::close(fd);
    }
};

std::shared_ptr<RelayStreamReceiver> RelayStreamReceiver::create(std::string token, AccessUnitHandler onAccessUnit,
                                                                 std::function<void(const std::string&)> onEnded,
                                                                 Options options) {
    std::shared_ptr<RelayStreamReceiver> receiver(new RelayStreamReceiver());
    receiver->state_ = std::make_shared<State>();
    auto& st = *receiver->state_;
    st.token = std::move(token);
    st.onAccessUnit = std::move(onAccessUnit);
    st.onEnded = std::move(onEnded);
    st.openChannel = options.openChannel ? std::move(options.openChannel) : defaultRelayChannelOpener();
    return receiver;
}

std::shared_ptr<RelayStreamReceiver> RelayStreamReceiver::create(std::string token, AccessUnitHandler onAccessUnit,
                                                                 std::function<void(const std::string&)> onEnded) {
    return create(std::move(token), std::move(onAccessUnit), std::move(onEnded), Options{});
}

RelayStreamReceiver::~RelayStreamReceiver() {
    stop();
    // The queue may be blocked in the open call; its thread finishes that on its own (the
    // socket it returns is closed, since running is false) while the state stays alive.
    if (state_ && state_->queue) {
        auto* queue = state_->queue.release();
        auto st = state_;
        queue->post([st, queue] { delete queue; });
    }
}

void RelayStreamReceiver::start() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->started) return;
        state_->started = true;
    }
    state_->queue = std::make_unique<SerialQueue>("org.zentrovia.Orbilane.relayrecv");
    state_->queue->post([weakSelf = weak_from_this(), st = state_] {
        if (!weakSelf.lock()) return;
        auto opened = st->openChannel(st->token);
        if (!opened) {
            if (!st->isRunning()) return;
            Logger::services().error("Viewer relay channel failed: {}", opened.error().description());
            if (st->onEnded) st->onEnded(couldNotOpen);
            return;
        }
        {
            std::lock_guard lock(st->mutex);
            if (!st->running) {
                ::close(*opened);
                return;
            }
            st->fd = *opened;
        }
        Logger::services().info("Viewer video channel open on the relay");
        run(weakSelf, st);
    });
}

void RelayStreamReceiver::run(const std::weak_ptr<RelayStreamReceiver>& weakSelf, const std::shared_ptr<State>& st) {
    // Reads without holding the receiver, so an owner that lets go of it ends the read through
    // stop() in the destructor.
    int socket = -1;
    {
        std::lock_guard lock(st->mutex);
        socket = st->fd;
    }
    // The descriptor stays open while we read: stop() only shuts it down (which wakes a blocked
    // read) and the loop closes it when it ends.
    const auto read = [socket](std::uint8_t* buffer, std::size_t size) -> std::ptrdiff_t {
        for (;;) {
            const ssize_t got = ::recv(socket, buffer, size, 0);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    };
    const auto end = StreamFrameReader::run(read, [&weakSelf, &st](AccessUnit&& unit, bool keyframe) {
        if (!st->isRunning()) return false;
        if (auto self = weakSelf.lock()) {
            self->packetsReceived_.fetch_add(1, std::memory_order_relaxed);
            self->framesCompleted_.fetch_add(1, std::memory_order_relaxed);
        }
        if (st->onAccessUnit) st->onAccessUnit(std::move(unit), keyframe);
        return st->isRunning();
    });
    {
        std::lock_guard lock(st->mutex);
        st->loopEnded = true;
        if (!st->running) {
            ::close(st->fd);
            st->fd = -1;
            return;
        }
    }
    if (end == StreamFrameReader::End::framingLost) Logger::services().error("Viewer relay framing lost");
    if (st->onEnded) st->onEnded(closed);
}

void RelayStreamReceiver::stop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    if (state_->fd < 0) return;
    if (state_->loopEnded) {
        ::close(state_->fd);
        state_->fd = -1;
    } else {
        // Wakes the read loop, which closes the socket as it leaves.
        ::shutdown(state_->fd, SHUT_RDWR);
    }
}

}  // namespace orbilane
