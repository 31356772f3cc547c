#pragma once
// The pairing side of one link, between its channel and its DefaultPairingHandler: what a
// received pair packet does to the handler, what the link's pairing operations report, and
// which other received packets the pairing state lets through. It reaches its link only
// through `LinkPairing::Link`, held weakly.
//
// Threads: main thread, like the handler; status() from any thread.

#include "Core/Configuration/Certificate.h"
#include "Core/Configuration/Configuration.h"
#include "Core/Link/DefaultPairingHandler.h"
#include "Core/Link/Pairing.h"
#include "Core/Link/PairingStatus.h"
#include "Core/Packets/DataPacket.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace orbilane {

class LinkPairing {
public:
    // What the pairing needs of its link.
    class Link {
    public:
        virtual ~Link() = default;
        // Sends with no completion.
        virtual bool send(const DataPacket& packet) = 0;
        // The certificate the peer presented on this link.
        virtual std::optional<Certificate> peerCertificate() const = 0;
        // The peer's record as stored now; none while the link knows no peer id.
        virtual std::shared_ptr<DeviceConfiguration> peerRecord() const = 0;
        virtual bool isOpen() const = 0;
        // The link became Paired.
        virtual void linkPaired() = 0;
        // Reports to the link's pairing delegate, on the main queue, in call order.
        virtual void reportPairingRequest() = 0;
        virtual void reportPairingStatus(PairingStatus status) = 0;
        virtual void reportPairingFailure(PairingFailure failure) = 0;
        // The time-out failure and then Unpaired, as one report.
        virtual void reportPairingTimedOut() = 0;
    };

    // What becomes of a received packet that is not a pair packet: it reaches the device, it
    // is dropped, or it is answered with {"pair": false}.
    enum class Verdict { deliver, drop, refuse };

    // After a request of the peer ended unpaired (it withdrew it, or we declined), its next
    // requests on this link are ignored for this long, unanswered.
    static constexpr std::chrono::milliseconds requestHoldOff{3000};
    // A peer that withdraws its request this close to our own time-out (or later) withdraws it
    // because its time-out ran out: peers time their request from sending it, we from
    // receiving it, and some wait no longer than we do. That ends as a time-out, not a refusal.
    static constexpr std::chrono::milliseconds peerTimeoutMargin{5000};

    // Takes over the handler's time-out report.
    LinkPairing(std::shared_ptr<DefaultPairingHandler> handler, std::weak_ptr<Link> link);
    LinkPairing(const LinkPairing&) = delete;
    LinkPairing& operator=(const LinkPairing&) = delete;

    const std::shared_ptr<DefaultPairingHandler>& handler() const { return handler_; }
    PairingStatus status() const { return handler_->pairingStatus(); }

    // A pair packet from the peer.
    void receive(const DataPacket& packet);
    // For a packet received while the link was Open (`receivedWhileOpen`) or not.
    Verdict judge(bool receivedWhileOpen) const;

    // The link's pairing operations; the link calls them only while it is Open.
    void request();
    void accept();
    void decline();
    void unpair();
    void update(PairingStatus globalStatus);

    // Logs an operation refused because the link is not Open or has no pairing yet.
    static void ignored(const char* operation);

private:
    // The peer's request, now RequestedByPeer, ended unpaired: hold off.
    void requestEnded();
    // True, after logging it, for a request that comes during the hold-off.
    bool holdingOff();
    // The peer's pending request has lasted to within the margin of the time-out.
    bool peerRequestLapsed() const;

    const std::shared_ptr<DefaultPairingHandler> handler_;
    const std::weak_ptr<Link> link_;
    std::optional<std::chrono::steady_clock::time_point> holdOffUntil_;
    // When the peer's current request arrived.
    std::optional<std::chrono::steady_clock::time_point> peerRequestAt_;
    std::size_t ignoredRequests_ = 0;  // during the current hold-off
};

}  // namespace orbilane
