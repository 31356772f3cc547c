#pragma once
// The link to a peer reached over Bluetooth LE. It has no stream and no TLS: the provider
// writes its packets into the peer's GATT sessions and hands it the packets it receives. It
// is Open from creation and never carries payloads. The peer's certificate comes from its
// identity; a paired peer must present exactly the certificate stored at pairing.

#include "Core/Link/Connection.h"
#include "Core/Utils/LockedWeak.h"

#include <memory>
#include <string>

namespace orbilane {

class BleConnectionProvider;

class BleConnection final : public Connection {
    struct Passkey {};

public:
    // A link in state Open, or null: no readable device id, no host certificate, an identity
    // the link rejects, or a paired peer whose certificate differs from the stored one.
    // Main thread.
    static std::shared_ptr<BleConnection> create(const DataPacket& identityPacket, const Certificate& certificate,
                                                 const std::shared_ptr<BleConnectionProvider>& provider,
                                                 std::shared_ptr<ConnectionConfiguration> config,
                                                 std::shared_ptr<EventLoopGroup> eventLoopGroup);

    BleConnection(Passkey, std::shared_ptr<ConnectionConfiguration> config,
                  std::shared_ptr<EventLoopGroup> eventLoopGroup, Identity hostIdentity, SocketAddress peerAddress,
                  std::weak_ptr<BleConnectionProvider> provider, std::string bleDeviceId);

    std::shared_ptr<BleConnectionProvider> provider() const;
    void setProvider(std::weak_ptr<BleConnectionProvider> provider);
    const std::string& bleDeviceId() const { return bleDeviceId_; }

    TransportKind transportKind() const override { return TransportKind::bluetooth; }
    bool supportsPayloads() const override { return false; }
    int transportPriority() const override { return 5; }

    using Connection::send;
    // Always true; the completion runs exactly once. Refusals (a payload, a link not Open, no
    // provider, a packet that does not serialize) answer (false, false) on the calling thread.
    bool send(const DataPacket& packet, Completion completion) override;
    void close() override;
    void closeAfterWriting() override;

    // One received packet; main thread. Dropped unless the link is Open; a payload it
    // announces is never downloaded.
    void handleIncomingPacket(DataPacket packet);
    // Closed unless it already is; the delegate learns of it through the state change.
    void markClosed();

    // "<BleConnection:" device id ":" device name ">"
    std::string description() const;

    // True when the peer's record holds a certificate whose DER equals `certificate`.
    bool shouldTrustPeerCertificate(const Certificate& certificate) const;

private:
    LockedWeak<BleConnectionProvider> provider_;
    const std::string bleDeviceId_;
};

}  // namespace orbilane
