#pragma once
// The pairing state of one link. The link creates it once it knows the peer's identity: it
// sends and answers pair packets through the link, stores the peer certificate when pairing
// succeeds, forgets it when the link falls back to Unpaired, holds the verification code the
// user compares, and gives up a pending request after 25 s.
//
// Threads: every operation runs on the main thread (the link hands received pair packets to
// the main queue first). Only pairingStatus() may be read from any thread.

#include "Core/Configuration/Certificate.h"
#include "Core/Configuration/Configuration.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Link/Pairing.h"
#include "Core/Link/PairingStatus.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orbilane {

class Timer;

// How the handler reaches its link.
class PairingHandlerDelegate {
public:
    virtual ~PairingHandlerDelegate() = default;

    // Sends the packet with no completion; the handler ignores the result (a lost pair
    // packet ends in the time-out of the pending request).
    virtual bool send(const DataPacket& packet) = 0;
    // The peer's leaf certificate from the TLS handshake or the Bluetooth LE identity.
    virtual std::optional<Certificate> peerCertificate() const = 0;
};

class DefaultPairingHandler final : public Pairable, public std::enable_shared_from_this<DefaultPairingHandler> {
    struct Passkey {};

public:
    using Error = PairingHandlerError;
    // Whole seconds since 1970-01-01 00:00 UTC.
    using SecondsClock = std::function<std::int64_t()>;

    static constexpr double pairingTimeoutInterval = 25.0;
    static constexpr std::uint64_t defaultPeerProtocolVersion = protocol::defaultPeerVersion;
    // From this version on a request carries a timestamp that goes into the verification code.
    static constexpr std::uint64_t timestampProtocolVersion = protocol::minVersionWithIdentityInTls;

    // Starts Paired when the record is marked paired and its certificate is in the key store,
    // Unpaired otherwise. `clock` stands in for the system clock (tests).
    static std::shared_ptr<DefaultPairingHandler> create(std::shared_ptr<DeviceConfiguration> config,
                                                         SecondsClock clock = {});

    DefaultPairingHandler(Passkey, std::shared_ptr<DeviceConfiguration> config, SecondsClock clock);
    ~DefaultPairingHandler() override;
    DefaultPairingHandler(const DefaultPairingHandler&) = delete;
    DefaultPairingHandler& operator=(const DefaultPairingHandler&) = delete;

    std::shared_ptr<PairingHandlerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<PairingHandlerDelegate> delegate) { delegate_ = std::move(delegate); }

    // Called when a pending request times out, before the handler declines it.
    const std::function<void()>& timeoutHandler() const { return timeoutHandler_; }
    void setTimeoutHandler(std::function<void()> handler) { timeoutHandler_ = std::move(handler); }

    // Called on the changing thread after every change of the status, with the new one.
    void setStatusObserver(std::function<void(PairingStatus)> observer) { statusObserver_ = std::move(observer); }

    const std::optional<std::string>& verificationCode() const { return verificationCode_; }
    std::optional<std::int64_t> pairingTimestamp() const { return pairingTimestamp_; }
    std::uint64_t peerProtocolVersion() const { return peerProtocolVersion_; }
    const std::shared_ptr<DeviceConfiguration>& config() const { return config_; }

    // Pairable
    PairingStatus pairingStatus() const override { return status_.load(); }
    void requestPairing() override;
    void acceptPairing() override;
    void declinePairing() override;
    void unpair() override;
    // Paired is taken only while the peer certificate is stored; Unpaired otherwise.
    void updatePairingStatus(PairingStatus globalStatus) override;

    // Sets the state and runs the effects of a change; the same status again does nothing.
    void setStatus(PairingStatus status);
    // Recomputes the code from the host and peer certificates and the pairing timestamp.
    void updateVerificationCode();
    void setPairingTimestamp(std::optional<std::int64_t> timestamp) { pairingTimestamp_ = timestamp; }
    void setPeerProtocolVersion(std::uint64_t version) { peerProtocolVersion_ = version; }

private:
    void send(const DataPacket& packet) const;
    void invalidateTimeout();
    void armTimeout(PairingStatus pendingStatus);
    void timeoutFired(PairingStatus pendingStatus);
    void generateVerificationCode();

    std::weak_ptr<PairingHandlerDelegate> delegate_;
    const std::shared_ptr<DeviceConfiguration> config_;
    const SecondsClock clock_;
    std::shared_ptr<Timer> pairingTimeout_;
    std::optional<std::int64_t> pairingTimestamp_;
    std::function<void()> timeoutHandler_;
    std::function<void(PairingStatus)> statusObserver_;
    std::uint64_t peerProtocolVersion_ = defaultPeerProtocolVersion;
    std::optional<std::string> verificationCode_;
    std::atomic<PairingStatus> status_{PairingStatus::Unpaired};
};

}  // namespace orbilane
