#pragma once
// One link to one peer: a TCP stream on the LAN, a relay channel, or a Bluetooth LE link
// (subclasses). It exchanges identities, upgrades the stream to TLS, sends and receives
// packets, and owns the link's pairing (`LinkPairing`, around its pairing handler) and its
// send list (`SendList`). The owner (the transport while Initializing, the device afterwards)
// hears of it on the main queue. See docs/life-of-a-packet.md.

#include "Core/Configuration/Certificate.h"
#include "Core/Configuration/ConnectionConfiguration.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Link/DefaultPairingHandler.h"
#include "Core/Link/LinkPairing.h"
#include "Core/Payload/DownloadTask.h"
#include "Core/Network/Channel.h"
#include "Core/Network/EventLoopGroup.h"
#include "Core/Network/TlsEngine.h"
#include "Core/Link/LinkTypes.h"
#include "Core/Link/Pairing.h"
#include "Core/Payload/UploadTask.h"
#include "Core/Link/PairingStatus.h"
#include "Core/Link/SendList.h"
#include "Core/Utils/Result.h"
#include "Core/Utils/SocketAddress.h"
#include "Platform/NotificationCenter.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace orbilane {

// The peer's presented chain, recorded during the handshake. Everything is accepted then;
// trust is decided after the handshake against the certificate stored at pairing.
class TrustHandler {
public:
    void record(const std::vector<X509Ptr>& chain);
    std::vector<Certificate> peerCertificates() const;

private:
    mutable std::mutex mutex_;
    std::vector<Certificate> chain_;
};

struct PostHandshakeValidator {
    Certificate storedCertificate;
    bool validate(const std::vector<Certificate>& peerCertificates) const;
};

class Connection : public ChannelHandler,
                   public PairingHandlerDelegate,
                   public Pairable,
                   public UploadTaskDelegate,
                   private LinkPairing::Link,
                   public std::enable_shared_from_this<Connection> {
public:
    using State = LinkState;
    using TransportKind = LinkTransportKind;
    enum class ConnectionError {
        tlsUpgradeFailed,
        channelNotAvailable,
        identityNotSet,
        initializationAlreadyFinished,
        serializationFailed,
    };
    using ApplyIdentityError = std::variant<ConnectionError, DataPacket::IdentityError>;
    using Completion = LinkCompletion;

    using UnsentPacket = LinkUnsentPacket;

    // Limits a peer cannot push us past; tests may shorten the times.
    struct Limits {
        std::chrono::milliseconds connectTimeout{10000};
        // A link not Open this long after its stream connected is closed.
        std::chrono::milliseconds openDeadline{10000};
        // A LAN link whose peer has not shown itself this long after the link began is closed,
        // long before the Open deadline: on a stream we accepted the peer's identity line, on
        // one we dialled a finished TLS handshake must have come. A peer that connects and
        // stays silent holds a slot for no longer than this.
        std::chrono::milliseconds identityDeadline{3000};
        // Lines from a peer that is not paired: its identity (name, id, both capability lists,
        // about 2 KiB for a phone with some 50 packet types) and pair packets (under 100 bytes).
        // The bound also holds what parsing one such line may cost.
        std::size_t maxLineLengthUnpaired = 8 * 1024;
        // Once paired (or once the peer accepted our request), lines as long as services need.
        std::size_t maxLineLengthPaired = 16 * 1024 * 1024;
        // Bytes of lines not yet written that a link keeps for a peer that does not read: a
        // link over it is closed. Before pairing a peer gets only pairing answers, a few
        // hundred bytes each; once paired, room for a few of the longest lines.
        std::size_t maxUnsentBytesUnpaired = 1024 * 1024;
        std::size_t maxUnsentBytesPaired = 64 * 1024 * 1024;
        // What the packets received and not yet handled on the main queue may cost (each its
        // line's bytes and receivedPacketCost): past it the link stops reading until the main
        // queue has handled them down to half of it, so a peer that sends faster than its
        // packets are handled waits in its socket rather than in our memory.
        std::size_t maxUnhandledBytes = 4 * 1024 * 1024;
    };
    // What a received packet costs past its line while it waits: its tree, the call queued.
    static constexpr std::size_t receivedPacketCost = 1024;
    static Limits& limits();

    static constexpr const char* keepAlivePacketType = "orbilane.keepalive";

    // The outgoing LAN link to a peer that announced `identityPacket`; connects at once.
    static std::shared_ptr<Connection> createOutgoing(const SocketAddress& address, const DataPacket& identityPacket,
                                                      std::shared_ptr<ConnectionConfiguration> config,
                                                      std::shared_ptr<EventLoopGroup> eventLoopGroup);
    // A link over a connected stream (accepted by a listener, or a relay channel).
    static std::shared_ptr<Connection> createWithSocket(asio::ip::tcp::socket socket,
                                                        std::shared_ptr<ConnectionConfiguration> config,
                                                        std::shared_ptr<EventLoopGroup> eventLoopGroup);
    // A link without stream; its subclass carries the packets (Bluetooth LE).
    static std::shared_ptr<Connection> createTransportless(const SocketAddress& peerAddress,
                                                           std::shared_ptr<ConnectionConfiguration> config,
                                                           std::shared_ptr<EventLoopGroup> eventLoopGroup);

    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::shared_ptr<ConnectionDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ConnectionDelegate> delegate);
    std::shared_ptr<ConnectionPairingDelegate> pairingDelegate() const;
    void setPairingDelegate(std::weak_ptr<ConnectionPairingDelegate> delegate);

    State state() const { return state_.load(); }
    std::optional<DataPacket> identity() const;
    std::optional<Certificate> peerCertificate() const override;
    const SocketAddress& peerAddress() const { return peerAddress_; }
    std::uint64_t peerProtocolVersion() const { return peerProtocolVersion_.load(); }
    std::optional<std::string> verificationCode() const;
    std::optional<Certificate> hostCertificate() const;
    bool waitingForV8PostTLSIdentity() const { return waitingForV8PostTLSIdentity_.load(); }
    // The peer has shown itself on the stream: a whole line came, or the TLS handshake ended.
    bool peerHasSpoken() const { return peerHasSpoken_.load(); }
    std::string description() const;

    LinkOrigin origin() const { return origin_; }
    // The device id of the side that dialled: ours or the peer's; none when unknown.
    std::optional<std::string> diallerId() const;

    virtual TransportKind transportKind() const { return TransportKind::lan; }
    virtual bool supportsPayloads() const { return true; }
    virtual int transportPriority() const { return 10; }
    static const std::set<TransportKind>& videoCapableTransports();

    Result<void, ApplyIdentityError> applyIdentity(const DataPacket& packet);
    void secureServer();
    void secureClient();
    void finishInitialization();

    // True: the link took the packet and calls `completion` exactly once, on the main queue.
    // False: refused; the caller keeps the packet and its completion.
    // A link whose peer does not read refuses once its unsent bytes would pass its bound, and
    // closes.
    virtual bool send(const DataPacket& packet, Completion completion);
    bool send(const DataPacket& packet) override;
    // The packets not yet written, in send order, with their completions not run.
    virtual std::vector<UnsentPacket> reclaimUnsentPackets();
    virtual bool hasActiveUploadTasks() const;
    // The bytes of lines taken and not yet written.
    std::size_t unsentBytes() const { return sendList_.unsentBytes(); }
    // What the received packets still waiting for the main queue cost (Limits::maxUnhandledBytes).
    std::size_t unhandledBytes() const { return unhandledBytes_.load(); }
    // The link does not read while its unhandled packets cost too much.
    bool readingPaused() const { return readingPaused_.load(); }
    // An upload of one of our payload packets ended; on the main queue.
    void uploadTaskFinished(const std::shared_ptr<UploadTask>& task, bool success) override;

    virtual void close();
    virtual void closeAfterWriting();

    // Pairing, forwarded to the link's handler; main thread.
    PairingStatus pairingStatus() const override;
    // The link's own pairing status, also once the link has closed (pairingStatus() counts a
    // link that is not Open as Unpaired); Unpaired without a pairing.
    PairingStatus lastPairingStatus() const;
    void requestPairing() override;
    void acceptPairing() override;
    void declinePairing() override;
    void unpair() override;
    void updatePairingStatus(PairingStatus globalStatus) override;

    // Dispatches one received packet; the relay link filters first, Bluetooth LE links call it
    // for every packet they receive.
    virtual void handle(DataPacket packet);

protected:
    Connection(std::shared_ptr<ConnectionConfiguration> config, std::shared_ptr<EventLoopGroup> eventLoopGroup,
               Identity hostIdentity, SocketAddress peerAddress);

    // For subclasses over a connected stream (the relay link): the stream's peer address when
    // it is IPv4 or IPv6.
    static std::optional<SocketAddress> streamPeerAddress(const asio::ip::tcp::socket& socket);
    // Puts the link's stages on a connected stream and starts reading it; once, right after
    // construction. `holdInbound` keeps what arrives raw for TLS: for a link that writes its
    // identity first and then serves TLS.
    void adoptStream(asio::ip::tcp::socket socket, bool holdInbound = false);

    void setState(State state);
    // Once, right after construction.
    void setOrigin(LinkOrigin origin) { origin_ = origin; }
    const std::shared_ptr<ConnectionConfiguration>& config() const { return config_; }
    void setPeerCertificate(std::optional<Certificate> certificate);
    std::shared_ptr<DefaultPairingHandler> pairingHandler() const;
    std::shared_ptr<Channel> currentChannel() const;
    // Runs fn on the main queue with this link if it still exists.
    void onMain(std::function<void(const std::shared_ptr<Connection>&)> fn);

private:
    static Identity* hostIdentityOrNull(const ConnectionConfiguration& config, std::optional<Identity>& storage);

    // ChannelHandler
    void channelRead(std::string_view line) override;
    void channelTlsEstablished() override;
    void channelInactive() override;
    void channelError(const std::string& error) override;

    void attachChannel(std::shared_ptr<Channel> channel);
    void connectToAddress();
    void armOpenDeadline();
    void performTLSUpgrade(TLSRole role);
    void secure(TLSRole role);
    void completeSecuredInitialization();
    void handleReceivedData(std::string_view line);
    void applyPostTlsIdentity(const DataPacket& packet);
    void dispatchOnMain(const DataPacket& packet, bool receivedWhileOpen);
    // The cost of the line being handled, now counted as waiting for the main queue.
    std::size_t takeReceivedCharge();
    // A received packet was handled on the main queue.
    void releaseReceivedCharge(std::size_t charge);
    // Pauses or resumes reading by what waits for the main queue; on the channel's strand.
    void boundUnhandled();
    bool sendSimplePacket(const DataPacket& packet, Completion completion);
    bool sendPayloadPacket(const DataPacket& packet, Completion completion);
    std::size_t unsentLimit() const;
    // A line of `bytes` did not fit under the unsent bound: the peer is not reading.
    void refuseOverUnsentLimit(std::size_t bytes);
    void handleWriteComplete(SendList::Ticket ticket);
    void finalizeSending(SendList::Done done);
    void rememberHwAddress();
    void observeNotifications();
    bool channelLinkWithoutTls() const;
    // The line bound the link's state and pairing allow now, put on the channel.
    void applyLineBound();
    // The paired bound at once, before the pairing catches up (the peer may send long lines
    // right after its acceptance or ours).
    void allowPairedLines();
    std::optional<std::string> peerDeviceId() const;
    std::shared_ptr<LinkPairing> pairing() const;
    // The link's pairing when the link is Open; else logs `operation` as ignored.
    std::shared_ptr<LinkPairing> openPairing(const char* operation) const;

    // LinkPairing::Link
    std::shared_ptr<DeviceConfiguration> peerRecord() const override;
    bool isOpen() const override { return state() == State::Open; }
    void linkPaired() override { rememberHwAddress(); }
    void reportPairingRequest() override;
    void reportPairingStatus(PairingStatus status) override;
    void reportPairingFailure(PairingFailure failure) override;
    void reportPairingTimedOut() override;

    const std::shared_ptr<ConnectionConfiguration> config_;
    const std::shared_ptr<EventLoopGroup> eventLoopGroup_;
    const Identity hostIdentity_;
    const SocketAddress peerAddress_;
    LinkOrigin origin_ = LinkOrigin::unknown;
    // Downloads of this link's packets write their data here, in order, off the event loop.
    const asio::any_io_executor downloadQueue_;

    mutable std::mutex mutex_;  // guards the members below it up to the atomics
    std::weak_ptr<ConnectionDelegate> delegate_;
    std::weak_ptr<ConnectionPairingDelegate> pairingDelegate_;
    std::optional<DataPacket> identity_;
    std::optional<Certificate> peerCertificate_;
    std::shared_ptr<LinkPairing> pairing_;
    std::shared_ptr<Channel> channel_;
    std::shared_ptr<TrustHandler> trustHandler_;
    std::vector<ObserverToken> notificationObservers_;
    bool waitingToSecure_ = false;
    bool tlsEstablished_ = false;
    bool shouldFinishInitializationWhenSecured_ = false;
    bool initializationFinished_ = false;
    // The peer's identity inside TLS when it came before our side finished initialisation.
    std::optional<DataPacket> earlyPostTlsIdentity_;

    std::atomic<State> state_{State::Initializing};
    std::atomic<std::uint64_t> peerProtocolVersion_{protocol::defaultPeerVersion};
    std::atomic<bool> waitingForV8PostTLSIdentity_{false};
    std::atomic<bool> shouldCloseAfterUploads_{false};
    std::atomic<bool> overUnsentLimit_{false};
    std::atomic<bool> peerHasSpoken_{false};
    // Received and not yet handled on the main queue; the line being handled (strand only).
    std::atomic<std::size_t> unhandledBytes_{0};
    std::size_t lineCharge_ = 0;
    // Written on the strand only.
    std::atomic<bool> readingPaused_{false};
    std::atomic<bool> resumeAsked_{false};

    SendList sendList_;

    std::shared_ptr<asio::steady_timer> openDeadline_;
};

const char* toString(Connection::ConnectionError error);
// The identity error's or the link error's name, for log lines.
std::string describe(const Connection::ApplyIdentityError& error);

}  // namespace orbilane
