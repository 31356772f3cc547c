// A link's pairing against a stand-in link: the received pair packets that the wire tests do
// not reach (a paired peer asking again, on a link that is Open or no longer is; an accepted
// request with and without the peer's certificate; a paired peer unpairing), and which other
// packets each pairing state lets through.

#include "Core/Link/LinkPairing.h"

#include "Core/Configuration/CertificateTestSupport.h"
#include "Core/Link/LinkTestSupport.h"
#include "Core/Link/PairPacket.h"
#include "fakes/ManualMainQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using testing::ManualMainQueue;
using testing::ScopedMainQueue;

constexpr const char* kPeerId = "peer_0123";

// Stands in for the link: records what the pairing sends and reports, in one list.
struct FakeLink : LinkPairing::Link, PairingHandlerDelegate {
    std::shared_ptr<Configuration> config;
    std::optional<Certificate> certificate;
    bool open = true;
    std::vector<Json> sent;
    std::vector<std::string> events;

    bool send(const DataPacket& packet) override {
        EXPECT_EQ(packet.type, PairPacket::type);
        sent.push_back(packet.body);
        return true;
    }
    std::optional<Certificate> peerCertificate() const override { return certificate; }
    std::shared_ptr<DeviceConfiguration> peerRecord() const override { return config->deviceConfig(kPeerId); }
    bool isOpen() const override { return open; }
    void linkPaired() override { events.push_back("linkPaired"); }
    void reportPairingRequest() override { events.push_back("request"); }
    void reportPairingStatus(PairingStatus status) override {
        events.push_back(std::string("pairing:") + toString(status));
    }
    void reportPairingFailure(PairingFailure failure) override { events.push_back("failed:" + describe(failure)); }
    void reportPairingTimedOut() override { events.push_back("timedOut"); }
};

class LinkPairingTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scope{main};
    std::shared_ptr<Configuration> config = testing::makeConfiguration();
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    Certificate peer = testing::makeCertificate(kPeerId);

    void SetUp() override { link->config = config; }

    std::unique_ptr<LinkPairing> makePairing() {
        auto handler = DefaultPairingHandler::create(config->deviceConfig(kPeerId));
        handler->setDelegate(std::weak_ptr<PairingHandlerDelegate>(link));
        handler->setPeerProtocolVersion(8);
        return std::make_unique<LinkPairing>(std::move(handler), std::weak_ptr<LinkPairing::Link>(link));
    }
};

// ---- Received pair packets

struct ReceiveCase {
    const char* name;
    PairingStatus start;  // Requested by our request, Paired by a record stored paired
    Json body;
    bool open;
    bool peerCertificate;
    PairingStatus end;
    std::vector<std::string> events;
    std::vector<Json> sent;
    bool certificateStored;
};

void PrintTo(const ReceiveCase& param, std::ostream* out) { *out << param.name; }

class LinkPairingReceiveTest : public LinkPairingTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(LinkPairingReceiveTest, PairPacketMovesTheHandlerAndReportsOnce) {
    const auto& param = GetParam();
    if (param.start == PairingStatus::Paired) testing::storePeer(*config, kPeerId, peer);
    if (param.peerCertificate) link->certificate = peer;
    auto pairing = makePairing();
    if (param.start == PairingStatus::Requested) pairing->request();
    ASSERT_EQ(pairing->status(), param.start);
    link->sent.clear();
    link->events.clear();
    link->open = param.open;

    pairing->receive(DataPacket(std::string(PairPacket::type), param.body));
    main->runPending();
    EXPECT_EQ(pairing->status(), param.end);
    EXPECT_EQ(link->events, param.events);
    EXPECT_EQ(link->sent, param.sent);
    EXPECT_EQ(config->deviceConfig(kPeerId)->certificate(),
              param.certificateStored ? std::optional(peer) : std::nullopt);
}

const Json kPair = {{"pair", true}};
const Json kUnpair = {{"pair", false}};

INSTANTIATE_TEST_SUITE_P(
    LinkPairing, LinkPairingReceiveTest,
    ::testing::Values(
        // The peer lost its side of the pairing: answered as an accept would be.
        ReceiveCase{"PairedPeerAsksAgain", PairingStatus::Paired, kPair, true, true, PairingStatus::Paired,
                    {"linkPaired", "pairing:Paired"}, {kPair}, true},
        ReceiveCase{"PairedPeerAsksAgainOnALinkNoLongerOpen", PairingStatus::Paired, kPair, false, true,
                    PairingStatus::Paired, {}, {}, true},
        ReceiveCase{"PairedPeerUnpairs", PairingStatus::Paired, kUnpair, true, true, PairingStatus::Unpaired,
                    {"pairing:Unpaired"}, {}, false},
        ReceiveCase{"PairedPeerSendsNoFlag", PairingStatus::Paired, Json{{"timestamp", 1}}, true, true,
                    PairingStatus::Paired, {"failed:PairingError.invalidPairFlag"}, {}, true},
        ReceiveCase{"OurRequestAccepted", PairingStatus::Requested, kPair, true, true, PairingStatus::Paired,
                    {"linkPaired", "pairing:Paired"}, {}, true},
        // Nothing to store, so nothing to trust: refused.
        ReceiveCase{"OurRequestAcceptedWithoutPeerCertificate", PairingStatus::Requested, kPair, true, false,
                    PairingStatus::Unpaired, {"pairing:Unpaired"}, {kUnpair}, false},
        ReceiveCase{"OurRequestRefused", PairingStatus::Requested, kUnpair, true, true, PairingStatus::Unpaired,
                    {"failed:DefaultPairingHandler.Error.declinedByPeer", "pairing:Unpaired"}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A peer withdrawing its own request

// Early, the peer took its request back: Unpaired, as any withdrawal. Near our time-out (the
// peer's own ran out first) or after it: a time-out, so the window says so rather than that
// the peer refused. A request carried by another link (no arrival here) is never a time-out.
TEST_F(LinkPairingTest, AWithdrawalAsTheTimeOutNearsIsATimeOut) {
    using namespace std::chrono_literals;
    const Json request = {{"pair", true}, {"timestamp", 1700000000}};
    struct Case {
        std::chrono::milliseconds after;
        std::vector<std::string> events;
    };
    const auto margin = 25000ms - LinkPairing::peerTimeoutMargin;
    for (const auto& c : {Case{0ms, {"pairing:Unpaired"}}, Case{margin - 1ms, {"pairing:Unpaired"}},
                          Case{margin, {"timedOut"}}, Case{24900ms, {"timedOut"}}}) {
        auto pairing = makePairing();
        pairing->receive(DataPacket(std::string(PairPacket::type), request));
        ASSERT_EQ(pairing->status(), PairingStatus::RequestedByPeer);
        main->advance(c.after);
        link->events.clear();
        pairing->receive(DataPacket(std::string(PairPacket::type), kUnpair));
        EXPECT_EQ(pairing->status(), PairingStatus::Unpaired) << c.after.count();
        EXPECT_EQ(link->events, c.events) << c.after.count();
        main->advance(30s);
    }

    auto pairing = makePairing();
    pairing->update(PairingStatus::RequestedByPeer);
    ASSERT_EQ(pairing->status(), PairingStatus::RequestedByPeer);
    main->advance(24s);
    link->events.clear();
    pairing->receive(DataPacket(std::string(PairPacket::type), kUnpair));
    EXPECT_EQ(link->events, (std::vector<std::string>{"pairing:Unpaired"}));
}

// ---- Other packets, by pairing state and whether the link was Open when they arrived

struct VerdictCase {
    const char* name;
    PairingStatus status;
    bool receivedWhileOpen;
    LinkPairing::Verdict verdict;
};

void PrintTo(const VerdictCase& param, std::ostream* out) { *out << param.name; }

class LinkPairingVerdictTest : public LinkPairingTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(LinkPairingVerdictTest, OnlyAPairedOpenLinkDelivers) {
    auto pairing = makePairing();
    pairing->handler()->setStatus(GetParam().status);
    EXPECT_EQ(pairing->judge(GetParam().receivedWhileOpen), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(
    LinkPairing, LinkPairingVerdictTest,
    ::testing::Values(VerdictCase{"PairedOpen", PairingStatus::Paired, true, LinkPairing::Verdict::deliver},
                      VerdictCase{"PairedNotOpen", PairingStatus::Paired, false, LinkPairing::Verdict::refuse},
                      VerdictCase{"RequestedOpen", PairingStatus::Requested, true, LinkPairing::Verdict::drop},
                      VerdictCase{"RequestedByPeerOpen", PairingStatus::RequestedByPeer, true,
                                  LinkPairing::Verdict::drop},
                      VerdictCase{"RequestedNotOpen", PairingStatus::Requested, false, LinkPairing::Verdict::refuse},
                      VerdictCase{"UnpairedOpen", PairingStatus::Unpaired, true, LinkPairing::Verdict::refuse}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orbilane
