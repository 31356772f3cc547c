#include "RemoteDisplay/RelayDisplayStreamer.h"

#include "Platform/Log.h"
#include "Platform/SerialQueue.h"
#include "RemoteDisplay/DisplayPacket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace orbilane {

struct RelayDisplayStreamer::State {
    std::string token;
    RelayChannelOpener openChannel;
    std::chrono::milliseconds sendTimeout{3000};
    std::unique_ptr<SerialQueue> queue;

    // fd is read and closed on the queue; stop() on another thread may shut it down while a
    // write is in progress, so both go through the mutex.
    std::mutex mutex;
    int fd = -1;
    bool writing = false;
    bool stopped = false;
    bool destroyed = false;  // the streamer is gone: a channel that opens now is closed at once

    void closeChannel() {
        std::lock_guard lock(mutex);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~State() {
        if (fd >= 0) ::close(fd);
    }
};

std::shared_ptr<RelayDisplayStreamer> RelayDisplayStreamer::create(std::string token, Options options) {
    std::shared_ptr<RelayDisplayStreamer> streamer(new RelayDisplayStreamer());
    streamer->state_ = std::make_shared<State>();
    auto& st = *streamer->state_;
    st.token = std::move(token);
    st.openChannel = options.openChannel ? std::move(options.openChannel) : defaultRelayChannelOpener();
    st.sendTimeout = options.sendTimeout;
    st.queue = std::make_unique<SerialQueue>("org.zentrovia.Orbilane.relaystream");
    streamer->open();
    return streamer;
}

std::shared_ptr<RelayDisplayStreamer> RelayDisplayStreamer::create(std::string token) {
    return create(std::move(token), Options{});
}

RelayDisplayStreamer::~RelayDisplayStreamer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        state_->destroyed = true;
        if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
    }
    // The queue may still be inside the open call; it lets itself go once that returns.
    auto* queue = state_->queue.release();
    queue->post([st = state_, queue] {
        st->closeChannel();
        delete queue;
    });
}

void RelayDisplayStreamer::open() {
    // Holds only the state: the open call may block for as long as the relay takes to answer.
    state_->queue->post([st = state_] {
        auto opened = st->openChannel(st->token);
        if (!opened) {
            Logger::services().error("Relay video channel failed: {}", opened.error().description());
            return;
        }
        const int fd = *opened;
        // Writes give up rather than block for good on a relay that stopped reading.
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(st->sendTimeout.count() / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((st->sendTimeout.count() % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        {
            std::lock_guard lock(st->mutex);
            if (st->destroyed) {
                ::close(fd);
                return;
            }
            st->fd = fd;
        }
        Logger::services().info("Relay video channel connected");
    });
}

bool RelayDisplayStreamer::isOpen() const {
    std::lock_guard lock(state_->mutex);
    return state_->fd >= 0;
}

void RelayDisplayStreamer::countDropped() {
    const auto dropped = framesDropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (dropped == 1 || dropped % 120 == 0) Logger::services().error("Relay video write failed ({} total)", dropped);
}

void RelayDisplayStreamer::send(AccessUnit accessUnit, bool isKeyframe) {
    if (queued_.load() >= waitingLimit && !isKeyframe) {
        framesDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    queued_.fetch_add(1);
    state_->queue->post([weakSelf = weak_from_this(), unit = std::move(accessUnit), isKeyframe] {
        if (auto self = weakSelf.lock()) self->write(unit, isKeyframe);
    });
}

void RelayDisplayStreamer::write(const AccessUnit& accessUnit, bool isKeyframe) {
    queued_.fetch_sub(1);
    auto& st = *state_;
    int fd = -1;
    {
        std::lock_guard lock(st.mutex);
        fd = st.fd;
        if (fd < 0) return;
        st.writing = true;
    }
    const auto frame = StreamFrame::encode(accessUnit, isKeyframe);
    if (!frame) {
        {
            std::lock_guard lock(st.mutex);
            st.writing = false;
        }
        Logger::services().error("Relay video frame of {} bytes is over the stream's limit; dropping it",
                                 accessUnit.size());
        framesDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::size_t written = 0;
    while (written < frame->size()) {
        const ssize_t sent = ::send(fd, frame->data() + written, frame->size() - written, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;
        written += static_cast<std::size_t>(sent);
    }
    {
        std::lock_guard lock(st.mutex);
        st.writing = false;
    }
    if (written == frame->size()) {
        framesSent_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    countDropped();
    if (written > 0) {
        // The reader cannot find the next frame after a cut one: the channel is of no more use.
        Logger::services().error("Relay video frame cut off after {} of {} bytes; closing the channel", written,
                                 frame->size());
        st.closeChannel();
    }
}

void RelayDisplayStreamer::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        // A write in progress may be blocked on a relay that stopped reading: make it return.
        if (state_->writing && state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
    }
    state_->queue->post([weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock()) self->close();
    });
}

void RelayDisplayStreamer::close() {
    Logger::services().info("Relay video: sent {}, dropped {}", framesSent_.load(std::memory_order_relaxed),
                            framesDropped_.load(std::memory_order_relaxed));
    state_->closeChannel();
}

}  // namespace orbilane
