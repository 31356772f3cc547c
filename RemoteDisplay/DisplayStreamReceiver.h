#pragma once
// The viewer's end of the UDP video stream: binds a UDP port on every local IPv4 address,
// reassembles the "ODSP" datagrams a device sends and hands each complete access unit on.
// Lost frames ask for a keyframe, with a back-off. Reading runs on the serial queue
// "org.zentrovia.Orbilane.displayrecv"; both callbacks run there.

#include "Core/Utils/NetworkUtils.h"
#include "RemoteDisplay/DisplayFrameSink.h"
#include "RemoteDisplay/FrameReassembler.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {

class DisplayStreamReceiver : public std::enable_shared_from_this<DisplayStreamReceiver> {
public:
    using AccessUnitHandler = std::function<void(AccessUnit&& accessUnit, bool isKeyframe)>;
    using Clock = FrameReassembler::Clock;

    struct Options {
        // The wildcard address by default; tests bind loopback.
        std::string bindAddress = "0.0.0.0";
        int receiveBufferBytes = 4 * 1024 * 1024;
        FrameReassembler::Limits limits;
        // The media clock of the keyframe back-off.
        std::function<Clock::time_point()> clock;
    };

    static std::shared_ptr<DisplayStreamReceiver> create(AccessUnitHandler onAccessUnit,
                                                         std::function<void()> onKeyframeNeeded, Options options);
    static std::shared_ptr<DisplayStreamReceiver> create(AccessUnitHandler onAccessUnit,
                                                         std::function<void()> onKeyframeNeeded);
    ~DisplayStreamReceiver();
    DisplayStreamReceiver(const DisplayStreamReceiver&) = delete;
    DisplayStreamReceiver& operator=(const DisplayStreamReceiver&) = delete;

    // Opens and binds the socket and starts reading; false (logged) when that fails. Once, and
    // not after stop().
    bool start();
    // Stops reading and closes the socket; no callback runs once it has returned (unless it is
    // called from a callback). Idempotent.
    void stop();

    // Only datagrams from these IPv4 addresses (dotted text) are read; others are dropped and
    // counted. Empty (the default) accepts any sender. Any thread.
    void setAllowedSources(const std::vector<std::string>& ipv4Addresses);
    // With no allowed sources, the first sender of a datagram with the right magic becomes the
    // only one allowed. Any thread.
    void lockOntoFirstSender();
    // The picture asked of the device: frames are bounded by what it can need
    // (FrameReassembler::maxFrameBytesFor). Any thread; from the next datagram read on.
    void setPictureSize(int width, int height);
    std::size_t maxFrameBytes() const;

    // The IPv4 addresses to announce: the local interfaces' addresses that contain a dot and do
    // not begin with "127.", in interface order.
    static std::vector<std::string> addresses();
    static std::vector<std::string> addresses(const std::vector<NetworkUtils::LocalAddressInfo>& interfaces);

    std::uint16_t boundPort() const { return boundPort_.load(std::memory_order_relaxed); }
    // Datagrams with the right magic.
    std::int64_t packetsReceived() const { return packetsReceived_.load(std::memory_order_relaxed); }
    std::int64_t framesCompleted() const { return framesCompleted_.load(std::memory_order_relaxed); }
    // Datagrams from senders not allowed.
    std::int64_t foreignDatagrams() const { return foreignDatagrams_.load(std::memory_order_relaxed); }
    std::int64_t keyframeRequests() const { return keyframeRequests_.load(std::memory_order_relaxed); }

    struct State;

private:
    DisplayStreamReceiver(AccessUnitHandler onAccessUnit, std::function<void()> onKeyframeNeeded, Options options);
    void readLoop();

    std::shared_ptr<State> state_;
    std::atomic<std::uint16_t> boundPort_{0};
    std::atomic<std::int64_t> packetsReceived_{0};
    std::atomic<std::int64_t> framesCompleted_{0};
    std::atomic<std::int64_t> foreignDatagrams_{0};
    std::atomic<std::int64_t> keyframeRequests_{0};
};

}  // namespace orbilane
