#pragma once
// The relay sink: opens a relay channel for the offer's token and writes every access unit as
// one "ODSU" stream frame into it, on the serial queue "org.zentrovia.Orbilane.relaystream".
// Non-keyframes are refused while three units wait; keyframes always pass. Writes never raise
// SIGPIPE and give up after a send time-out; a frame cut off part way closes the channel,
// since the reader can no longer find the frames.

#include "RemoteDisplay/DisplayFrameSink.h"
#include "RemoteDisplay/RelayChannel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace orbilane {

class RelayDisplayStreamer final : public DisplayFrameSink, public std::enable_shared_from_this<RelayDisplayStreamer> {
public:
    static constexpr int waitingLimit = 3;

    struct Options {
        RelayChannelOpener openChannel;  // default: the relay transport's
        std::chrono::milliseconds sendTimeout{3000};
    };

    // Schedules the channel's opening at once.
    static std::shared_ptr<RelayDisplayStreamer> create(std::string token, Options options);
    static std::shared_ptr<RelayDisplayStreamer> create(std::string token);
    ~RelayDisplayStreamer() override;

    void send(AccessUnit accessUnit, bool isKeyframe) override;
    // Frames handed over before are written first, unless a write is in progress: then the
    // socket is shut down so that a write blocked on a relay that stopped reading returns.
    void stop() override;

    std::int64_t framesSent() const { return framesSent_.load(std::memory_order_relaxed); }
    std::int64_t framesDropped() const { return framesDropped_.load(std::memory_order_relaxed); }
    int queued() const { return queued_.load(std::memory_order_relaxed); }
    // True once the channel is open and not yet closed.
    bool isOpen() const;

    struct State;

private:
    RelayDisplayStreamer() = default;
    void open();
    void write(const AccessUnit& accessUnit, bool isKeyframe);
    void close();
    void countDropped();

    std::shared_ptr<State> state_;
    std::atomic<int> queued_{0};
    std::atomic<std::int64_t> framesSent_{0};
    std::atomic<std::int64_t> framesDropped_{0};
};

}  // namespace orbilane
