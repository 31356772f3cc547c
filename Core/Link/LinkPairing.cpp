#include "Core/Link/LinkPairing.h"

#include "Core/Link/PairPacket.h"
#include "Core/Utils/PeerText.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <utility>

namespace orbilane {

namespace {

std::chrono::steady_clock::time_point now() {
    auto queue = MainQueue::main();
    return queue ? queue->now() : std::chrono::steady_clock::now();
}

}  // namespace

LinkPairing::LinkPairing(std::shared_ptr<DefaultPairingHandler> handler, std::weak_ptr<Link> link)
    : handler_(std::move(handler)), link_(std::move(link)) {
    handler_->setTimeoutHandler([link = link_] {
        if (auto self = link.lock()) self->reportPairingTimedOut();
    });
}

void LinkPairing::ignored(const char* operation) {
    Logger::network().notice("{} on a connection that is not open or has no pairing handler; ignoring", operation);
}

void LinkPairing::receive(const DataPacket& packet) {
    auto link = link_.lock();
    if (!link) return;
    auto flag = PairPacket::getPairFlag(packet);
    if (!flag) {
        link->reportPairingFailure(flag.error());
        return;
    }
    if (!flag.value()) {
        if (status() == PairingStatus::Requested) link->reportPairingFailure(PairingHandlerError::declinedByPeer);
        if (status() == PairingStatus::RequestedByPeer) {
            const bool lapsed = peerRequestLapsed();
            requestEnded();
            if (lapsed) {
                // The peer's own time-out ran out just before ours: for the user the request
                // timed out, it was not refused.
                handler_->setStatus(PairingStatus::Unpaired);
                link->reportPairingTimedOut();
                return;
            }
        }
        handler_->setStatus(PairingStatus::Unpaired);
        link->reportPairingStatus(PairingStatus::Unpaired);
        return;
    }
    switch (status()) {
        case PairingStatus::RequestedByPeer:
            return;
        case PairingStatus::Paired:
            // The peer lost its side of the pairing and asks again: answered as an accept.
            if (!link->isOpen()) {
                ignored("acceptPairing");
                return;
            }
            accept();
            return;
        case PairingStatus::Unpaired: {
            if (holdingOff()) return;
            std::optional<std::int64_t> timestamp;
            if (handler_->peerProtocolVersion() >= protocol::minVersionWithIdentityInTls) {
                auto value = PairPacket::getPairingTimestamp(packet);
                if (!value) {
                    link->reportPairingFailure(value.error());
                    return;
                }
                timestamp = value.value();
            }
            handler_->setPairingTimestamp(timestamp);
            handler_->updateVerificationCode();
            peerRequestAt_ = now();
            handler_->setStatus(PairingStatus::RequestedByPeer);
            link->reportPairingRequest();
            return;
        }
        case PairingStatus::Requested: {
            auto record = link->peerRecord();
            if (record && (record->certificateName().empty() || !record->certificate())) {
                record->setCertificate(link->peerCertificate());
            }
            // Paired needs the peer's certificate stored; a link that has none (no TLS, or a
            // certificate that did not convert) must not take packets as if it were trusted.
            if (!record || !record->certificate()) {
                link->send(PairPacket::unpairPacket());
                handler_->setStatus(PairingStatus::Unpaired);
                link->reportPairingStatus(PairingStatus::Unpaired);
                return;
            }
            handler_->setStatus(PairingStatus::Paired);
            if (status() != PairingStatus::Paired) {
                link->send(PairPacket::unpairPacket());
                return;
            }
            link->linkPaired();
            link->reportPairingStatus(PairingStatus::Paired);
            return;
        }
    }
}

LinkPairing::Verdict LinkPairing::judge(bool receivedWhileOpen) const {
    if (!receivedWhileOpen) return Verdict::refuse;
    const PairingStatus current = status();
    if (current == PairingStatus::Paired) return Verdict::deliver;
    if (isPending(current)) return Verdict::drop;
    return Verdict::refuse;
}

void LinkPairing::request() {
    const PairingStatus before = status();
    handler_->requestPairing();
    const PairingStatus after = status();
    if (after == before) return;
    if (auto link = link_.lock()) link->reportPairingStatus(after);
}

void LinkPairing::accept() {
    handler_->acceptPairing();
    if (status() != PairingStatus::Paired) return;
    if (auto link = link_.lock()) {
        link->linkPaired();
        link->reportPairingStatus(PairingStatus::Paired);
    }
}

void LinkPairing::decline() {
    if (status() == PairingStatus::RequestedByPeer) requestEnded();
    handler_->declinePairing();
    if (auto link = link_.lock()) link->reportPairingStatus(PairingStatus::Unpaired);
}

void LinkPairing::unpair() {
    handler_->unpair();
    if (auto link = link_.lock()) link->reportPairingStatus(PairingStatus::Unpaired);
}

void LinkPairing::update(PairingStatus globalStatus) {
    const PairingStatus before = status();
    handler_->updatePairingStatus(globalStatus);
    // A request another link carries has no arrival time here; the device passing on the
    // status of our own request changes nothing.
    if (status() != before) peerRequestAt_.reset();
}

bool LinkPairing::peerRequestLapsed() const {
    if (!peerRequestAt_) return false;
    const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(DefaultPairingHandler::pairingTimeoutInterval));
    return now() - *peerRequestAt_ >= timeout - peerTimeoutMargin;
}

void LinkPairing::requestEnded() {
    peerRequestAt_.reset();
    holdOffUntil_ = now() + requestHoldOff;
    ignoredRequests_ = 0;
}

bool LinkPairing::holdingOff() {
    if (!holdOffUntil_ || now() >= *holdOffUntil_) return false;
    // The first one tells; a peer that keeps asking does not flood the log.
    if (ignoredRequests_++ == 0) {
        Logger::network().notice("Ignoring pairing requests of {} on this link for {} ms: the last one ended unpaired",
                                 peerText(handler_->config()->deviceId()), requestHoldOff.count());
    } else {
        Logger::network().debug("Ignoring pairing request {} of {} during the hold-off", ignoredRequests_,
                                peerText(handler_->config()->deviceId()));
    }
    return true;
}

}  // namespace orbilane
