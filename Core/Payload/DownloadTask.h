#pragma once
// This host's side of one incoming payload: connects to the port the peer announced as a TLS
// client, checks that the server presents the peer's certificate, writes the bytes into the
// consumer's stream on a serial write queue, and tells its delegate once how it ended.
//
// Success is decided by the bytes the stream actually took: all announced bytes, or, when no
// size was announced, at least one byte (none needed when the packet announced an empty
// payload) and a connection that ended with TLS close_notify. A bare TCP close cannot tell a
// whole payload from one cut short, so it fails a transfer of unknown size. A stream that
// fails or refuses bytes, a dropped block, a cancel, a handshake that does not finish and a
// connection that stops moving are failures. Reading and decrypting run on a strand of the
// payload pool; the blocks handed to the write queue are the socket's share of the pool's
// buffers, so reading pauses while the write queue is behind and a slow stream bounds the
// memory a transfer takes.

#include "Core/Configuration/Certificate.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Packets/PayloadDownload.h"
#include "Core/Payload/PayloadLoopPool.h"
#include "Core/Payload/PayloadTransferLimits.h"
#include "Core/Utils/LockedWeak.h"
#include "Core/Utils/Streams.h"
#include "Platform/MainQueue.h"

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orbilane {

using DownloadTaskDelegate = PayloadDownloadDelegate;

enum class DownloadTaskError {
    failedToLoadCertificate,
    failedToLoadPrivateKey,
    trustVerificationFailed,
    invalidAddress,
};

const char* toString(DownloadTaskError error);

class DownloadTask final : public PayloadDownload, public std::enable_shared_from_this<DownloadTask> {
public:
    // Reads the port from the packet's "payloadTransferInfo" ({"port": n}; the number's low 16
    // bits). Null when that is missing or the port is not a number. `peerHost` is a numeric
    // IPv4 or IPv6 address without port or brackets. `writeQueue` runs the stream's calls, in
    // order (the task keeps its own strand on it). The two post to each other: the write
    // queue's context must be destroyed after the pool's, and stopped before it.
    static std::shared_ptr<DownloadTask> create(const DataPacket& packet, std::string peerHost,
                                                const Identity& hostIdentity,
                                                std::optional<Certificate> expectedPeerCertificate,
                                                std::shared_ptr<PayloadLoopPool> loops,
                                                asio::any_io_executor writeQueue,
                                                std::shared_ptr<MainQueue> delegateQueue,
                                                const PayloadTransferLimits& limits = PayloadTransferLimits::defaults());

    // Runs close().
    ~DownloadTask() override;
    DownloadTask(const DownloadTask&) = delete;
    DownloadTask& operator=(const DownloadTask&) = delete;

    std::shared_ptr<DownloadTaskDelegate> delegate() const;
    // Set it before start().
    void setDelegate(std::weak_ptr<DownloadTaskDelegate> delegate) override;

    // Connects and fetches into `stream` (not yet open; the task opens and closes it on the
    // write queue). Once per task; later calls do nothing.
    void start(std::shared_ptr<OutputStream> stream) override;
    // Closes the connection if it is established; the result follows the usual rule, so a
    // transfer that had not written every announced byte fails. No effect before that.
    void cancel() override;
    // Ends the task without telling the delegate. Any thread; idempotent.
    void close() override;

    std::int64_t id() const { return id_; }
    std::optional<std::int64_t> payloadSize() const override { return payloadSize_; }
    std::uint16_t payloadPort() const { return payloadPort_; }
    const std::string& peerHost() const { return peerHost_; }
    // Bytes the stream took so far.
    std::int64_t bytesReceived() const override;
    // Bytes that came from the connection, up to the announced size.
    std::int64_t bytesReceivedFromNetwork() const;

private:
    struct Session;
    struct Sink;
    friend struct Session;
    friend struct Sink;

    DownloadTask(std::int64_t id, std::optional<std::int64_t> payloadSize, std::uint16_t port, std::string peerHost,
                 std::shared_ptr<PayloadLoopPool> loops, std::shared_ptr<MainQueue> delegateQueue);

    // Whether this call ended the task; hands out the delegate to tell.
    bool markFinished(std::shared_ptr<DownloadTaskDelegate>& delegate);

    // Declared first so that it outlives the session's sockets.
    std::shared_ptr<PayloadLoopPool> loops_;
    const std::shared_ptr<MainQueue> delegateQueue_;
    const std::int64_t id_;
    const std::optional<std::int64_t> payloadSize_;
    const std::uint16_t payloadPort_;
    const std::string peerHost_;

    LockedWeak<DownloadTaskDelegate> delegate_;
    std::atomic<bool> isClosed_{false};
    std::atomic<bool> started_{false};

    std::shared_ptr<Session> session_;
};

}  // namespace orbilane
