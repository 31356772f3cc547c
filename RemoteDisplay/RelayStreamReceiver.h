#pragma once
// The viewer's end of a relay video channel: opens the channel for a token and reads "ODSU"
// frames from it until it ends, on the serial queue "org.zentrovia.Orbilane.relayrecv". Both
// callbacks run there. A stop from the owner ends a blocked open or read without a report.

#include "RemoteDisplay/DisplayFrameSink.h"
#include "RemoteDisplay/RelayChannel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orbilane {

class RelayStreamReceiver : public std::enable_shared_from_this<RelayStreamReceiver> {
public:
    using AccessUnitHandler = std::function<void(AccessUnit&& accessUnit, bool isKeyframe)>;

    static constexpr const char* couldNotOpen = "the relay video channel could not be opened";
    static constexpr const char* closed = "the relay video channel closed";

    struct Options {
        RelayChannelOpener openChannel;  // default: the relay transport's
    };

    static std::shared_ptr<RelayStreamReceiver> create(std::string token, AccessUnitHandler onAccessUnit,
                                                       std::function<void(const std::string& reason)> onEnded,
                                                       Options options);
    static std::shared_ptr<RelayStreamReceiver> create(std::string token, AccessUnitHandler onAccessUnit,
                                                       std::function<void(const std::string& reason)> onEnded);
    ~RelayStreamReceiver();
    RelayStreamReceiver(const RelayStreamReceiver&) = delete;
    RelayStreamReceiver& operator=(const RelayStreamReceiver&) = delete;

    // Opens the channel and reads it, on the queue; returns at once. Once.
    void start();
    // Quiet end: no onEnded afterwards; the socket is shut down (waking a blocked read) and
    // closed, also one that the open call returns later. Any thread, idempotent.
    void stop();

    std::int64_t packetsReceived() const { return packetsReceived_.load(std::memory_order_relaxed); }
    std::int64_t framesCompleted() const { return framesCompleted_.load(std::memory_order_relaxed); }

    struct State;

private:
    RelayStreamReceiver() = default;
    static void run(const std::weak_ptr<RelayStreamReceiver>& weakSelf, const std::shared_ptr<State>& st);

    std::shared_ptr<State> state_;
    std::atomic<std::int64_t> packetsReceived_{0};
    std::atomic<std::int64_t> framesCompleted_{0};
};

}  // namespace orbilane
