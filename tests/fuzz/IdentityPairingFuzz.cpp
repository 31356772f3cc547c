// A peer's identity applied to a link, then its packets and this host's user acting on the
// pairing, on virtual time: the identity readers agree with what the packet holds, a link takes
// only a well-formed identity, packets reach the owner only while the link is Paired, a peer
// alone can never make the link Paired (only its answer to this host's request can), Paired
// always comes with the link's own peer certificate stored, a pending request ends after its
// time-out, and this host only ever sends pair packets.

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Configuration/Configuration.h"
#include "Core/Link/Connection.h"
#include "Core/Link/PairPacket.h"
#include "FuzzSupport.h"
#include "ManualMainQueue.h"
#include "MemoryKeychain.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace orbilane;

namespace {

// A link without a stream: what it sends is recorded, not written.
class FuzzLink final : public Connection {
public:
    FuzzLink(std::shared_ptr<ConnectionConfiguration> config, std::shared_ptr<EventLoopGroup> group, Identity host)
        : Connection(std::move(config), std::move(group), std::move(host), *SocketAddress::fromIPv4("127.0.0.1")) {}

    bool send(const DataPacket& packet, Completion completion) override {
        sent.push_back(packet);
        if (completion) MainQueue::main()->post([completion] { completion(true, false); });
        return true;
    }
    using Connection::pairingHandler;
    using Connection::setPeerCertificate;

    std::vector<DataPacket> sent;
};

struct Owner final : ConnectionDelegate, ConnectionPairingDelegate {
    std::size_t delivered = 0;

    void connectionDidSwitchToState(const std::shared_ptr<Connection>&, LinkState) override {}
    void connectionDidSendPacket(const std::shared_ptr<Connection>&, const DataPacket&, bool) override {}
    void connectionDidReadPacket(const std::shared_ptr<Connection>& link, const DataPacket& packet) override {
        // Only while Paired, and never pairing or identity packets.
        FUZZ_CHECK(link->pairingStatus() == PairingStatus::Paired);
        FUZZ_CHECK(packet.type != PairPacket::type && packet.type != DataPacket::identityPacketType);
        ++delivered;
    }
    void connectionCapacityChanged(const std::shared_ptr<Connection>&) override {}
    void connectionReceivedPairingRequest(std::shared_ptr<Connection>, PairingRequest) override {}
    void connectionPairingFailed(std::shared_ptr<Connection>, PairingFailure) override {}
    void connectionPairingStatusChanged(std::shared_ptr<Connection>, PairingStatus) override {}
};

struct World {
    std::shared_ptr<testing::ManualMainQueue> main = std::make_shared<testing::ManualMainQueue>();
    std::shared_ptr<EventLoopGroup> group = std::make_shared<EventLoopGroup>("fuzz link");
    // One key store for every input, holding the host identity made once (RSA keys are slow);
    // each input starts with only that in it.
    std::shared_ptr<testing::MemoryKeychain> keychain = std::make_shared<testing::MemoryKeychain>();
    Certificate peerCertificate;

    World() {
        MainQueue::setMain(main);
        if (!configuration()->hostCertificate()) std::abort();
        testing::MemoryKeychain scratch;
        peerCertificate = CertificateUtils::createIdentity(scratch, "peer", "peer", 3600 * 24).value().certificate;
    }

    std::shared_ptr<Configuration> configuration() const {
        return std::make_shared<Configuration>(std::make_shared<UserDefaults>(),
                                               Configuration::Environment{keychain, nullptr, nullptr});
    }

    void forgetPeers() const {
        for (const auto& label : keychain->labels(KeychainItemClass::certificate)) {
            if (label != Configuration::defaultHostCertificateName) (void)keychain->remove(KeychainItemClass::certificate, label);
        }
        keychain->clearCalls();
    }
};

World* world = nullptr;

// The identity readers against the body itself.
void checkIdentityReaders(const DataPacket& packet) {
    const bool identity = packet.type == DataPacket::identityPacketType;
    const auto id = packet.getDeviceId();
    const auto version = packet.getProtocolVersion();
    const auto port = packet.getTCPPort();
    const auto incoming = packet.getIncomingCapabilities();
    if (!identity) {
        FUZZ_CHECK(!id && id.error() == DataPacket::IdentityError::wrongType);
        FUZZ_CHECK(!version && !port && !incoming);
        return;
    }
    // An id is a non-empty string of at most 256 bytes without control characters.
    auto field = packet.body.find("deviceId");
    bool acceptable = field != packet.body.end() && field->is_string();
    if (acceptable) {
        const auto& text = field->get_ref<const std::string&>();
        acceptable = !text.empty() && text.size() <= 256 && std::none_of(text.begin(), text.end(), [](char c) {
                         const auto byte = static_cast<unsigned char>(c);
                         return byte < 0x20 || byte == 0x7F;
                     });
    }
    FUZZ_CHECK(id.hasValue() == acceptable);
    if (version) {
        const auto number = jsonNumberCountingBool(packet.body.at("protocolVersion"));
        FUZZ_CHECK(number && number->wrappedToUInt64() == *version);
    }
    if (port) {
        const auto number = jsonNumberCountingBool(packet.body.at("tcpPort"));
        FUZZ_CHECK(number && number->wrappedToUInt16() == *port);
        FUZZ_CHECK(static_cast<std::uint16_t>(*number->wrappedToUInt64()) == *port);
    }
    if (incoming) {
        const auto& list = packet.body.at("incomingCapabilities");
        FUZZ_CHECK(list.is_array());
        for (const auto& entry : list) FUZZ_CHECK(entry.is_string() && incoming->count(entry.get<std::string>()));
    }
}

DataPacket peerPacket(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: return PairPacket::pairPacket(input.ConsumeBool() ? std::optional(input.ConsumeIntegral<std::int64_t>())
                                                                   : std::nullopt);
        case 1: return PairPacket::unpairPacket();
        case 2: return DataPacket("kdeconnect.ping", Json::object());
        default: {
            if (auto packet = DataPacket::fromData(input.ConsumeRandomLengthString(200))) return *packet;
            return DataPacket("kdeconnect.battery", Json{{"level", 50}});
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    world = new World();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    auto& main = *world->main;
    world->forgetPeers();

    // The identity: a line as received, or ours with fields a peer chose.
    std::optional<DataPacket> identity;
    if (input.ConsumeBool()) {
        identity = DataPacket::fromData(input.ConsumeRandomLengthString(400));
    } else {
        Json fields = Json::object();
        if (input.ConsumeBool()) fields["deviceId"] = input.ConsumeRandomLengthString(40);
        if (input.ConsumeBool()) fields["protocolVersion"] = input.ConsumeIntegralInRange<int>(0, 9);
        if (input.ConsumeBool()) fields["tcpPort"] = input.ConsumeIntegral<std::int32_t>();
        identity = DataPacket::identityPacket(fields, *world->configuration());
    }
    if (!identity) return 0;
    checkIdentityReaders(*identity);

    auto config = world->configuration();
    const auto peerId = identity->getDeviceId();
    // Nothing, the peer's certificate, or that and marked paired. Records of an empty id are
    // never saved, so such a peer always starts with nothing.
    const int stored = peerId && !peerId->empty() ? input.ConsumeIntegralInRange<int>(0, 2) : 0;
    if (stored > 0) {
        auto record = config->deviceConfig(*peerId);
        record->setCertificate(world->peerCertificate);
        record->setIsPaired(stored == 2);
    }
    auto link = std::make_shared<FuzzLink>(config, world->group, *config->hostCertificate());
    // A link over TLS knows the peer's certificate; one whose TLS presented none knows nothing.
    const bool withCertificate = input.ConsumeBool();
    if (withCertificate) link->setPeerCertificate(world->peerCertificate);
    auto owner = std::make_shared<Owner>();
    link->setDelegate(owner);
    link->setPairingDelegate(owner);

    const auto applied = link->applyIdentity(*identity);
    if (identity->type != DataPacket::identityPacketType || !peerId) {
        FUZZ_CHECK(!applied);
        return 0;
    }
    FUZZ_CHECK(applied.hasValue());
    const auto version = identity->getProtocolVersion();
    FUZZ_CHECK(link->peerProtocolVersion() == (version ? *version : protocol::defaultPeerVersion));
    link->finishInitialization();
    main.runPending();
    FUZZ_CHECK(link->state() == LinkState::Open);
    // Paired from the start only with a record marked paired that holds its certificate.
    FUZZ_CHECK(link->pairingStatus() == (stored == 2 ? PairingStatus::Paired : PairingStatus::Unpaired));
    FUZZ_CHECK(link->applyIdentity(*identity).hasValue() == false);  // only while Initializing

    auto record = config->deviceConfig(*peerId);
    int quietSeconds = 0;
    while (input.remaining_bytes() > 0) {
        const PairingStatus before = link->pairingStatus();
        const int op = input.ConsumeIntegralInRange<int>(0, 7);
        switch (op) {
            case 0:
            case 1:
            case 2: link->handle(peerPacket(input)); break;
            case 3: link->requestPairing(); break;
            case 4: link->acceptPairing(); break;
            case 5: input.ConsumeBool() ? link->declinePairing() : link->unpair(); break;
            default: {
                const int seconds = input.ConsumeIntegralInRange<int>(0, 30);
                main.advance(std::chrono::seconds(seconds));
                quietSeconds += seconds;
                break;
            }
        }
        main.runPending();
        if (op < 6) quietSeconds = 0;
        const PairingStatus after = link->pairingStatus();
        // A peer's packet makes the link Paired only as the answer to this host's request.
        if (op <= 2 && after == PairingStatus::Paired && before != PairingStatus::Paired) {
            FUZZ_CHECK(before == PairingStatus::Requested);
        }
        // Records of the empty id are never saved, so each object of it holds its own state and
        // what the link's pairing stored cannot be looked up again: no certificate to check.
        if (after == PairingStatus::Paired && !peerId->empty()) {
            FUZZ_CHECK(withCertificate || stored > 0);
            FUZZ_CHECK(link->pairingHandler()->config()->certificate() == std::optional(world->peerCertificate));
            FUZZ_CHECK(record->certificate() == std::optional(world->peerCertificate));
        }
        if (quietSeconds >= 25) FUZZ_CHECK(!isPending(after));
    }
    for (const auto& packet : link->sent) {
        FUZZ_CHECK(packet.type == PairPacket::type);
        FUZZ_CHECK(PairPacket::getPairFlag(packet).hasValue());
    }
    link->close();
    link.reset();
    main.runPending();
    return 0;
}
