#include "Core/Ble/BleConnection.h"

#include "Core/Ble/BleConnectionProvider.h"
#include "Core/Configuration/Configuration.h"
#include "Platform/Log.h"

#include <variant>

namespace orbilane {

namespace {

const Logger& log() { return Logger::network(); }

}  // namespace

std::shared_ptr<BleConnection> BleConnection::create(const DataPacket& identityPacket, const Certificate& certificate,
                                                     const std::shared_ptr<BleConnectionProvider>& provider,
                                                     std::shared_ptr<ConnectionConfiguration> config,
                                                     std::shared_ptr<EventLoopGroup> eventLoopGroup) {
    auto deviceId = identityPacket.getDeviceId();
    if (!deviceId) return nullptr;
    // No network address: a placeholder.
    auto address = SocketAddress::fromIPv4("127.0.0.1");
    if (!address) return nullptr;
    auto hostIdentity = config->hostCertificate();
    if (!hostIdentity) return nullptr;
    auto link = std::make_shared<BleConnection>(Passkey{}, config, std::move(eventLoopGroup),
                                                std::move(*hostIdentity), *address, provider, deviceId.value());

    if (auto applied = link->applyIdentity(identityPacket); !applied) {
        log().error("BleConnection: identity packet rejected: {}", describe(applied.error()));
        return nullptr;
    }
    link->setPeerCertificate(certificate);
    if (auto handler = link->pairingHandler()) handler->updateVerificationCode();

    // Exactly when the pairing handler starts Paired: the peer must present the stored
    // certificate, or anyone who has seen it could speak for the paired device.
    auto record = config->deviceConfig(deviceId.value());
    if (record->isPaired() && record->certificate() && !link->shouldTrustPeerCertificate(certificate)) {
        log().error("BleConnection: {} presented a certificate that differs from the one stored at pairing",
                    deviceId.value());
        return nullptr;
    }

    link->finishInitialization();
    return link;
}

BleConnection::BleConnection(Passkey, std::shared_ptr<ConnectionConfiguration> config,
                             std::shared_ptr<EventLoopGroup> eventLoopGroup, Identity hostIdentity,
                             SocketAddress peerAddress, std::weak_ptr<BleConnectionProvider> provider,
                             std::string bleDeviceId)
    : Connection(std::move(config), std::move(eventLoopGroup), std::move(hostIdentity), std::move(peerAddress)),
      provider_(std::move(provider)),
      bleDeviceId_(std::move(bleDeviceId)) {}

std::shared_ptr<BleConnectionProvider> BleConnection::provider() const {
    return provider_.get();
}

void BleConnection::setProvider(std::weak_ptr<BleConnectionProvider> provider) {
    provider_.set(std::move(provider));
}

std::string BleConnection::description() const {
    std::string name;
    if (auto packet = identity()) {
        if (auto value = packet->getDeviceName()) name = value.value();
    }
    return "<BleConnection:" + bleDeviceId_ + ":" + name + ">";
}

bool BleConnection::shouldTrustPeerCertificate(const Certificate& certificate) const {
    auto record = config()->deviceConfig(bleDeviceId_);
    if (record->certificateName().empty()) return false;
    auto stored = record->certificate();
    return stored && stored->der() == certificate.der();
}

// MARK: - Sending

bool BleConnection::send(const DataPacket& packet, Completion completion) {
    auto fail = [&completion] {
        if (completion) completion(false, false);
    };
    if (packet.hasPayload()) {
        log().error("Refusing to send a payload over BLE to {}", bleDeviceId_);
        fail();
        return true;
    }
    auto provider = this->provider();
    if (state() != State::Open || !provider) {
        fail();
        return true;
    }
    auto bytes = packet.serialize();
    if (!bytes) {
        log().error("Failed to serialize packet for BLE: {}", toString(bytes.error()));
        fail();
        return true;
    }
    std::weak_ptr<Connection> weak = weak_from_this();
    provider->write(std::move(bytes).value(), bleDeviceId_,
                    [weak, packet, completion = std::move(completion)](bool sent) {
                        if (completion) completion(sent, sent);
                        if (!sent) return;
                        auto self = weak.lock();
                        if (!self) return;
                        if (auto delegate = self->delegate()) delegate->connectionDidSendPacket(self, packet, false);
                    });
    return true;
}

// MARK: - Receiving

void BleConnection::handleIncomingPacket(DataPacket packet) {
    if (state() != State::Open) return;
    if (packet.payloadInfo) {
        log().error("Packet with payload received over BLE from {}; payload will not be downloaded", bleDeviceId_);
        packet.downloadTask.reset();
    }
    handle(packet);
}

// MARK: - Closing

void BleConnection::close() {
    auto provider = this->provider();
    auto self = std::static_pointer_cast<BleConnection>(weak_from_this().lock());
    if (provider && self) provider->closeConnection(self);
    markClosed();
}

void BleConnection::closeAfterWriting() { close(); }

void BleConnection::markClosed() {
    if (state() != State::Closed) setState(State::Closed);
}

}  // namespace orbilane
