#include "Core/Link/DefaultPairingHandler.h"

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Link/PairPacket.h"
#include "Core/Utils/Timer.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <cassert>
#include <chrono>

namespace orbilane {

namespace {

std::int64_t systemSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<DefaultPairingHandler> DefaultPairingHandler::create(std::shared_ptr<DeviceConfiguration> config,
                                                                     SecondsClock clock) {
    assert(config);
    auto handler = std::make_shared<DefaultPairingHandler>(Passkey{}, std::move(config), std::move(clock));
    // A record can say paired while its certificate is gone from the key store; without the
    // certificate the peer cannot be trusted, so the link starts Unpaired.
    if (handler->config_->isPaired() && handler->config_->certificate()) handler->setStatus(PairingStatus::Paired);
    return handler;
}

DefaultPairingHandler::DefaultPairingHandler(Passkey, std::shared_ptr<DeviceConfiguration> config, SecondsClock clock)
    : config_(std::move(config)), clock_(clock ? std::move(clock) : SecondsClock(systemSeconds)) {}

DefaultPairingHandler::~DefaultPairingHandler() {
    // The queue holds a scheduled timer until it fires; let it go now.
    invalidateTimeout();
}

void DefaultPairingHandler::requestPairing() {
    switch (pairingStatus()) {
        case PairingStatus::Unpaired: {
            pairingTimestamp_ = peerProtocolVersion_ >= timestampProtocolVersion ? std::optional(clock_())
                                                                                 : std::nullopt;
            setStatus(PairingStatus::Requested);
            send(PairPacket::pairPacket(pairingTimestamp_));
            generateVerificationCode();
            break;
        }
        case PairingStatus::RequestedByPeer:
            acceptPairing();
            break;
        case PairingStatus::Requested:
        case PairingStatus::Paired:
            break;
    }
}

void DefaultPairingHandler::acceptPairing() {
    if (!config_->certificate()) {
        auto peer = delegate_.lock();
        config_->setCertificate(peer ? peer->peerCertificate() : std::nullopt);
    }
    if (config_->certificate()) {
        send(PairPacket::pairPacket(std::nullopt));
        // Checked again: the key store may have lost the certificate meanwhile.
        updatePairingStatus(PairingStatus::Paired);
    }
    // Nothing to trust the peer with: refuse, and leave a pending status to its time-out.
    if (pairingStatus() != PairingStatus::Paired) send(PairPacket::unpairPacket());
}

void DefaultPairingHandler::declinePairing() {
    setStatus(PairingStatus::Unpaired);
    send(PairPacket::unpairPacket());
}

void DefaultPairingHandler::unpair() {
    declinePairing();
}

void DefaultPairingHandler::updatePairingStatus(PairingStatus globalStatus) {
    if (globalStatus == PairingStatus::Paired && !config_->certificate()) globalStatus = PairingStatus::Unpaired;
    setStatus(globalStatus);
}

void DefaultPairingHandler::setStatus(PairingStatus status) {
    if (status_.exchange(status) == status) return;

    if (status == PairingStatus::Unpaired) {
        // Unpaired never keeps the peer's certificate: a later link must pair again.
        config_->setCertificate(std::nullopt);
        pairingTimestamp_.reset();
        verificationCode_.reset();
    }
    invalidateTimeout();
    if (isPending(status)) {
        // Armed from the main queue so the timer always lives there, whoever changed the status.
        auto queue = MainQueue::main();
        if (!queue) {
            Logger::general().fault("DefaultPairingHandler: no main queue to arm the pairing time-out on");
            return;
        }
        queue->post([weak = weak_from_this(), status] {
            if (auto self = weak.lock(); self && self->pairingStatus() == status) self->armTimeout(status);
        });
    }
    if (statusObserver_) statusObserver_(status);
}

void DefaultPairingHandler::updateVerificationCode() {
    generateVerificationCode();
}

void DefaultPairingHandler::send(const DataPacket& packet) const {
    if (auto link = delegate_.lock()) (void)link->send(packet);
}

void DefaultPairingHandler::invalidateTimeout() {
    if (pairingTimeout_) {
        pairingTimeout_->invalidate();
        pairingTimeout_.reset();
    }
}

void DefaultPairingHandler::armTimeout(PairingStatus pendingStatus) {
    invalidateTimeout();
    pairingTimeout_ = Timer::compatScheduledTimer(pairingTimeoutInterval, false,
                                                  [weak = weak_from_this(), pendingStatus](Timer&) {
                                                      if (auto self = weak.lock()) self->timeoutFired(pendingStatus);
                                                  });
}

void DefaultPairingHandler::timeoutFired(PairingStatus pendingStatus) {
    if (pairingStatus() != pendingStatus) return;
    // A copy: the handler may replace itself while it runs.
    if (auto handler = timeoutHandler_) handler();
    declinePairing();
}

void DefaultPairingHandler::generateVerificationCode() {
    verificationCode_.reset();
    auto host = config_->hostCertificate();
    if (!host) return;
    auto link = delegate_.lock();
    auto peer = link ? link->peerCertificate() : std::nullopt;
    if (!peer) return;
    verificationCode_ = CertificateUtils::pairVerificationCode(host->certificate, *peer, pairingTimestamp_);
}

}  // namespace orbilane
