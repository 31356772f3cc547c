#pragma once
// The host's side of one outgoing payload: listens on the first free payload port as a TLS
// server for exactly one client, checks that the client presents the peer's certificate,
// streams the payload in chunks of at most 64 KiB, and tells its delegate once how it ended.
// Reading the payload and encrypting run on one strand of the payload pool, sending on another,
// with at most the socket's share of the pool's buffers in flight.
//
// Success means every byte was handed to the connection: the announced size reached, or, when
// none was announced, the end of the payload reached and its last chunk written. A read or
// write error, an early end of either the payload or the client, a handshake that does not
// finish, or a connection that stops moving are failures. The port is released whenever the
// task ends, however it ends.

#include "Core/Configuration/Certificate.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Payload/PayloadLoopPool.h"
#include "Core/Payload/PayloadTransferLimits.h"
#include "Core/Utils/Json.h"
#include "Core/Utils/LockedWeak.h"
#include "Platform/MainQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace orbilane {

class UploadTask;

class UploadTaskDelegate {
public:
    virtual ~UploadTaskDelegate() = default;
    // At most once per task, on its delegate queue, and only when the task ended by itself.
    virtual void uploadTaskFinished(const std::shared_ptr<UploadTask>& task, bool success) = 0;
};

enum class UploadTaskError {
    taskDeallocated,
    failedToLoadCertificate,
    failedToLoadPrivateKey,
    trustVerificationFailed,
};

const char* toString(UploadTaskError error);

class UploadTask : public std::enable_shared_from_this<UploadTask> {
public:
    // Binds a payload port before it returns (on the calling thread). Null when the packet has
    // no payload stream or every payload port is taken.
    static std::shared_ptr<UploadTask> create(const DataPacket& packet, const Identity& hostIdentity,
                                              std::optional<Certificate> expectedPeerCertificate,
                                              std::shared_ptr<PayloadLoopPool> loops,
                                              std::shared_ptr<MainQueue> delegateQueue,
                                              const PayloadTransferLimits& limits = PayloadTransferLimits::defaults());

    // Runs close().
    ~UploadTask();
    UploadTask(const UploadTask&) = delete;
    UploadTask& operator=(const UploadTask&) = delete;

    std::shared_ptr<UploadTaskDelegate> delegate() const;
    void setDelegate(std::weak_ptr<UploadTaskDelegate> delegate);

    // {"port": n}: what the packet carries as its "payloadTransferInfo".
    Json payloadInfo() const;
    std::uint16_t listeningPort() const { return listeningPort_; }
    std::optional<std::int64_t> payloadSize() const { return payloadSize_; }

    // True once a client connected; stays true after the end.
    bool isStarted() const;

    // Ends the task without telling the delegate: the listener, the client connection and the
    // payload stream close and the port is released. Any thread; idempotent.
    void close();

private:
    struct Session;
    friend struct Session;

    UploadTask(std::shared_ptr<PayloadLoopPool> loops, std::shared_ptr<MainQueue> delegateQueue,
               std::optional<std::int64_t> payloadSize);

    // On the loop, once the session ended by itself.
    void uploadFinished(bool success);

    // Declared first so that it outlives the session's sockets.
    std::shared_ptr<PayloadLoopPool> loops_;
    std::shared_ptr<MainQueue> delegateQueue_;
    std::optional<std::int64_t> payloadSize_;
    std::uint16_t listeningPort_ = 0;

    LockedWeak<UploadTaskDelegate> delegate_;
    // Makes the end happen once, whichever of close() and the loop gets there first.
    std::atomic<bool> isClosed_{false};

    std::shared_ptr<Session> session_;
};

}  // namespace orbilane
