#include "RemoteDisplay/AccessoryDisplayStreamer.h"

#include "Platform/Log.h"
#include "Platform/SerialQueue.h"
#include "RemoteDisplay/DisplayPacket.h"

#include <atomic>
#include <optional>
#include <utility>

namespace orbilane {

// Everything lives here and runs on `queue`, except the pipe write, which runs on `writer`.
// Work items hold the state, so it outlives the streamer until the last write has returned.
struct AccessoryDisplayStreamer::State : std::enable_shared_from_this<State> {
    std::shared_ptr<AccessoryStreamHost> host;
    std::unique_ptr<SerialQueue> queue;
    std::unique_ptr<SerialQueue> writer;

    bool inFlight = false;
    std::optional<std::pair<AccessUnit, bool>> queued;
    bool stopped = false;
    bool hostClosed = false;
    std::int64_t consecutiveFailures = 0;
    std::function<void()> onFrameDropped;
    std::atomic<std::int64_t> sentFrames{0};
    std::atomic<std::int64_t> droppedFrames{0};

    void accept(AccessUnit unit, bool isKeyframe) {
        if (stopped) return;
        if (inFlight) {
            if (queued && queued->second && !isKeyframe) {
                droppedFrames.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            if (queued) droppedFrames.fetch_add(1, std::memory_order_relaxed);
            queued.emplace(std::move(unit), isKeyframe);
            return;
        }
        write(std::move(unit), isKeyframe);
    }

    void write(AccessUnit unit, bool isKeyframe) {
        auto frame = StreamFrame::encode(unit, isKeyframe);
        if (!frame) {
            Logger::services().error("USB accessory frame of {} bytes is over the stream's limit; dropping it",
                                     unit.size());
            written(false, "the frame is too large");
            return;
        }
        inFlight = true;
        writer->post([self = shared_from_this(), frame = std::move(*frame)] {
            auto result = self->host->write(frame);
            std::string error = result ? std::string() : result.error();
            self->queue->post([self, ok = result.hasValue(), error = std::move(error)] { self->written(ok, error); });
        });
    }

    void written(bool ok, const std::string& error) {
        if (ok) {
            const auto sent = sentFrames.fetch_add(1, std::memory_order_relaxed) + 1;
            if (consecutiveFailures >= 2) {
                Logger::services().info("USB accessory stream recovered after {} failed frames", consecutiveFailures);
            }
            consecutiveFailures = 0;
            if (sent % 300 == 1) {
                Logger::services().debug("USB accessory stream: {} frames sent, {} dropped", sent,
                                         droppedFrames.load(std::memory_order_relaxed));
            }
        } else {
            droppedFrames.fetch_add(1, std::memory_order_relaxed);
            ++consecutiveFailures;
            queued.reset();  // not counted: it would have shown after a gap anyway
            if (consecutiveFailures == 1 || consecutiveFailures % 60 == 0) {
                Logger::services().error("USB accessory frame send failed ({} in a row): {}", consecutiveFailures, error);
            }
            if (onFrameDropped) onFrameDropped();
        }
        inFlight = false;
        if (stopped) {
            closeHost();
            return;
        }
        if (queued) {
            auto next = std::move(*queued);
            queued.reset();
            write(std::move(next.first), next.second);
        }
    }

    void stop() {
        queued.reset();
        stopped = true;
        if (!inFlight) closeHost();
        Logger::services().info("USB accessory stream stopped after {} frames sent, {} dropped",
                                sentFrames.load(std::memory_order_relaxed), droppedFrames.load(std::memory_order_relaxed));
    }

    void closeHost() {
        if (hostClosed) return;
        hostClosed = true;
        host->close();
    }
};

std::shared_ptr<AccessoryDisplayStreamer> AccessoryDisplayStreamer::create(std::shared_ptr<AccessoryStreamHost> host) {
    std::shared_ptr<AccessoryDisplayStreamer> streamer(new AccessoryDisplayStreamer());
    streamer->state_ = std::make_shared<State>();
    streamer->state_->host = std::move(host);
    streamer->state_->queue = std::make_unique<SerialQueue>("org.zentrovia.Orbilane.accessorystream");
    streamer->state_->writer = std::make_unique<SerialQueue>("org.zentrovia.Orbilane.accessorywrite");
    return streamer;
}

AccessoryDisplayStreamer::~AccessoryDisplayStreamer() {
    // A streamer let go without stop() still ends: the host is closed after the last write.
    auto st = state_;
    st->queue->post([st] {
        if (!st->stopped) st->stop();
    });
}

void AccessoryDisplayStreamer::setOnFrameDropped(std::function<void()> handler) {
    state_->queue->post([st = state_, handler = std::move(handler)]() mutable { st->onFrameDropped = std::move(handler); });
}

void AccessoryDisplayStreamer::send(AccessUnit accessUnit, bool isKeyframe) {
    state_->queue->post([st = state_, unit = std::move(accessUnit), isKeyframe]() mutable {
        st->accept(std::move(unit), isKeyframe);
    });
}

void AccessoryDisplayStreamer::stop() {
    state_->queue->post([st = state_] { st->stop(); });
}

std::int64_t AccessoryDisplayStreamer::sentFrames() const {
    return state_->sentFrames.load(std::memory_order_relaxed);
}

std::int64_t AccessoryDisplayStreamer::droppedFrames() const {
    return state_->droppedFrames.load(std::memory_order_relaxed);
}

}  // namespace orbilane
