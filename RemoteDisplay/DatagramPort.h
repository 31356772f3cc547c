#pragma once
// The UDP flow of the display streamer, seen as batches of datagrams: the program's is a
// connected, non-blocking UDP socket (sendmmsg, at most 8 datagrams a call); tests hand in
// one that records, fails or blocks on cue.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orbilane {

class DatagramPort {
public:
    using Datagram = std::vector<std::uint8_t>;

    struct SendResult {
        std::size_t sent = 0;  // datagrams of the batch handed to the network, from the first
        int error = 0;         // 0, EAGAIN (the rest would block), or the error that stopped it
    };

    virtual ~DatagramPort() = default;
    // Sends the datagrams in order, without blocking.
    virtual SendResult send(std::span<const Datagram* const> batch) = 0;
    // Waits at most `timeout` for room to send; true when there is.
    virtual bool waitWritable(std::chrono::milliseconds timeout) = 0;
    // Any thread: later sends fail.
    virtual void close() = 0;
};

// A UDP socket connected to host:port (numeric IPv4 or IPv6; names are not looked up),
// non-blocking, marked for interactive video. Null (logged) when it cannot be made.
std::shared_ptr<DatagramPort> makeUdpDatagramPort(const std::string& host, std::uint16_t port);

}  // namespace orbilane
