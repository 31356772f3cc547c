#include "Core/Link/DefaultPairingHandler.h"

#include "Core/Configuration/CertificateTestSupport.h"
#include "Core/Configuration/CertificateUtils.h"
#include "Core/Configuration/Configuration.h"
#include "Core/Link/PairPacket.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/MemoryKeychain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::ManualMainQueue;
using testing::MemoryKeychain;
using testing::ScopedMainQueue;

const Json kRequestNoTimestamp = {{"pair", true}};
const Json kRefuse = {{"pair", false}};

// Stands in for the link: records what the handler sends, offers the peer's certificate.
class RecordingLink : public PairingHandlerDelegate {
public:
    bool send(const DataPacket& packet) override {
        sent.push_back(packet);
        if (onSend) onSend(packet);
        return true;
    }
    std::optional<Certificate> peerCertificate() const override { return certificate; }

    std::vector<Json> bodies() const {
        std::vector<Json> out;
        for (const auto& packet : sent) {
            EXPECT_EQ(packet.type, "kdeconnect.pair");
            out.push_back(packet.body);
        }
        return out;
    }

    std::vector<DataPacket> sent;
    std::optional<Certificate> certificate;
    std::function<void(const DataPacket&)> onSend;
};

constexpr const char* kHostId = "host_0123";
constexpr const char* kHostLabel = "Orbilane Host";

// Real certificates, made once per test binary: RSA key generation is slow.
struct Certificates {
    std::shared_ptr<MemoryKeychain> hostStore = std::make_shared<MemoryKeychain>();
    Certificate host;
    Certificate peer;
    Certificate otherPeer;

    static const Certificates& shared() {
        static const Certificates made = [] {
            Certificates c;
            c.host = CertificateUtils::createIdentity(*c.hostStore, kHostLabel, kHostId, 3600).value().certificate;
            c.peer = testing::makeCertificate("peer_1");
            c.otherPeer = testing::makeCertificate("impostor");
            return c;
        }();
        return made;
    }
};

class DefaultPairingHandlerTest : public ::testing::Test {
protected:
    static constexpr std::int64_t kNow = 1'700'000'123;

    void SetUp() override { (void)Certificates::shared(); }

    std::shared_ptr<DefaultPairingHandler> makeHandler(std::uint64_t peerVersion = 8) {
        auto handler = DefaultPairingHandler::create(record, [] { return kNow; });
        handler->setDelegate(link);
        handler->setPeerProtocolVersion(peerVersion);
        handler->setTimeoutHandler([this, weak = std::weak_ptr<DefaultPairingHandler>(handler)] {
            auto self = weak.lock();
            timeouts.push_back({self ? self->pairingStatus() : PairingStatus::Unpaired, link->sent.size()});
        });
        return handler;
    }

    // Gives the record's store a host identity, copied from the one made for the binary.
    void installHostIdentity() {
        const auto& source = *Certificates::shared().hostStore;
        for (auto cls : {KeychainItemClass::certificate, KeychainItemClass::privateKey, KeychainItemClass::identity}) {
            keychain->put(cls, kHostLabel, source.find(cls, kHostLabel).value());
        }
        defaults->set(Configuration::hostDeviceIdKey, kHostId);
        defaults->set(Configuration::hostCertificateNameKey, kHostLabel);
    }

    // Puts the handler into `status` the way each one is reached in use.
    void reach(DefaultPairingHandler& handler, PairingStatus status) {
        switch (status) {
            case PairingStatus::Unpaired: break;
            case PairingStatus::Requested: handler.requestPairing(); break;
            case PairingStatus::RequestedByPeer:
                handler.setPairingTimestamp(kNow - 3);
                handler.setStatus(PairingStatus::RequestedByPeer);
                handler.updateVerificationCode();
                break;
            case PairingStatus::Paired:
                link->certificate = peer();
                handler.acceptPairing();
                break;
        }
        queue->runPending();
        ASSERT_EQ(handler.pairingStatus(), status);
    }

    bool certificateStored() const { return record->certificate().has_value(); }
    static const Certificate& peer() { return Certificates::shared().peer; }

    struct TimeoutCall {
        PairingStatus status;     // the handler's status when the handler ran
        std::size_t sentBefore;   // packets sent by then
    };

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scope{queue};
    testing::LogCapture logs;  // keeps the expected "no host id" lines out of the output
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>();
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    std::shared_ptr<DeviceConfiguration> record = DeviceConfiguration::create("peer_1", defaults, keychain);
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    std::vector<TimeoutCall> timeouts;
};

TEST_F(DefaultPairingHandlerTest, StartsPairedOnlyWhenTheRecordIsPairedAndHoldsItsCertificate) {
    struct Case {
        bool markedPaired;
        bool certificateInStore;
        PairingStatus expected;
    };
    const std::vector<Case> cases = {
        {false, false, PairingStatus::Unpaired},
        {false, true, PairingStatus::Unpaired},
        {true, false, PairingStatus::Unpaired},  // the key store lost the certificate
        {true, true, PairingStatus::Paired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "paired=" << c.markedPaired << " certificate=" << c.certificateInStore);
        record->setIsPaired(c.markedPaired);
        record->setCertificate(c.certificateInStore ? std::optional(peer()) : std::nullopt);
        auto handler = makeHandler();
        queue->runPending();
        EXPECT_EQ(handler->pairingStatus(), c.expected);
        EXPECT_EQ(handler->peerProtocolVersion(), 8u);
        EXPECT_FALSE(handler->verificationCode());
        EXPECT_FALSE(handler->pairingTimestamp());
        EXPECT_TRUE(link->sent.empty());
        EXPECT_EQ(queue->timerCount(), 0u);
    }
}

TEST_F(DefaultPairingHandlerTest, DefaultsBeforeTheLinkConfiguresIt) {
    auto handler = DefaultPairingHandler::create(record);
    EXPECT_EQ(handler->peerProtocolVersion(), 7u);
    EXPECT_FALSE(handler->delegate());
    EXPECT_FALSE(handler->timeoutHandler());
    EXPECT_EQ(handler->config(), record);
}

TEST_F(DefaultPairingHandlerTest, RequestCarriesATimestampFromProtocolVersion8On) {
    struct Case {
        std::uint64_t version;
        bool withTimestamp;
    };
    for (const auto& c : std::vector<Case>{{6, false}, {7, false}, {8, true}, {9, true}}) {
        SCOPED_TRACE(c.version);
        link->sent.clear();
        auto handler = makeHandler(c.version);
        handler->requestPairing();

        EXPECT_EQ(handler->pairingStatus(), PairingStatus::Requested);
        const Json expected = c.withTimestamp ? Json{{"pair", true}, {"timestamp", kNow}} : kRequestNoTimestamp;
        EXPECT_EQ(link->bodies(), std::vector<Json>{expected});
        EXPECT_EQ(handler->pairingTimestamp(), c.withTimestamp ? std::optional(kNow) : std::nullopt);
        EXPECT_FALSE(certificateStored()) << "nothing is stored before the peer answers";
    }
}

TEST_F(DefaultPairingHandlerTest, RequestTimestampComesFromTheSystemClockInWholeSeconds) {
    using namespace std::chrono;
    const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    auto handler = DefaultPairingHandler::create(record);
    handler->setDelegate(link);
    handler->setPeerProtocolVersion(8);
    handler->requestPairing();
    const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();

    ASSERT_EQ(link->sent.size(), 1u);
    const Json& timestamp = link->sent[0].body.at("timestamp");
    ASSERT_TRUE(timestamp.is_number_integer());
    EXPECT_GE(timestamp.get<std::int64_t>(), before);
    EXPECT_LE(timestamp.get<std::int64_t>(), after);
    EXPECT_EQ(handler->pairingTimestamp(), timestamp.get<std::int64_t>());
}

TEST_F(DefaultPairingHandlerTest, RequestWhileRequestedOrPairedSendsNothing) {
    for (auto status : {PairingStatus::Requested, PairingStatus::Paired}) {
        SCOPED_TRACE(toString(status));
        record->setCertificate(std::nullopt);
        auto handler = makeHandler();
        reach(*handler, status);
        const auto sentBefore = link->sent.size();
        const auto timestamp = handler->pairingTimestamp();
        const auto timers = queue->timerCount();

        handler->requestPairing();
        queue->runPending();

        EXPECT_EQ(handler->pairingStatus(), status);
        EXPECT_EQ(link->sent.size(), sentBefore);
        EXPECT_EQ(handler->pairingTimestamp(), timestamp);
        EXPECT_EQ(queue->timerCount(), timers) << "no second time-out";
    }
}

TEST_F(DefaultPairingHandlerTest, RequestWhileRequestedByPeerAccepts) {
    auto handler = makeHandler();
    reach(*handler, PairingStatus::RequestedByPeer);
    link->certificate = peer();
    link->sent.clear();

    handler->requestPairing();

    EXPECT_EQ(handler->pairingStatus(), PairingStatus::Paired);
    EXPECT_EQ(link->bodies(), std::vector<Json>{kRequestNoTimestamp}) << "an acceptance carries no timestamp";
    EXPECT_EQ(record->certificate(), peer());
}

TEST_F(DefaultPairingHandlerTest, PendingRequestTimesOutAfter25SecondsOnItsOwn) {
    for (auto pending : {PairingStatus::Requested, PairingStatus::RequestedByPeer}) {
        SCOPED_TRACE(toString(pending));
        timeouts.clear();
        link->sent.clear();
        // A certificate from an earlier pairing that the record still holds.
        record->setCertificate(peer());
        auto handler = makeHandler();
        reach(*handler, pending);
        const auto sentBefore = link->sent.size();
        ASSERT_EQ(queue->timerCount(), 1u);

        queue->advance(24999ms);
        EXPECT_TRUE(timeouts.empty());
        EXPECT_EQ(handler->pairingStatus(), pending);

        queue->advance(1ms);
        ASSERT_EQ(timeouts.size(), 1u);
        EXPECT_EQ(timeouts[0].status, pending) << "the time-out handler runs before the handler declines";
        EXPECT_EQ(timeouts[0].sentBefore, sentBefore);
        EXPECT_EQ(handler->pairingStatus(), PairingStatus::Unpaired);
        EXPECT_FALSE(certificateStored());
        EXPECT_FALSE(handler->verificationCode());
        EXPECT_FALSE(handler->pairingTimestamp());
        ASSERT_EQ(link->sent.size(), sentBefore + 1);
        EXPECT_EQ(link->sent.back().body, kRefuse);

        queue->advance(100s);
        EXPECT_EQ(timeouts.size(), 1u) << "one-shot";
        EXPECT_EQ(queue->timerCount(), 0u);
    }
}

TEST_F(DefaultPairingHandlerTest, TimeOutWorksWithoutATimeoutHandler) {
    auto handler = makeHandler();
    handler->setTimeoutHandler(nullptr);
    handler->requestPairing();
    queue->advance(25s);
    EXPECT_EQ(handler->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_EQ(link->sent.back().body, kRefuse);
}

TEST_F(DefaultPairingHandlerTest, StatusChangeBeforeExpiryDisarmsTheTimeOut) {
    struct Case {
        const char* name;
        std::function<void(DefaultPairingHandler&)> change;
        PairingStatus after;
    };
    const std::vector<Case> cases = {
        {"accepted by peer", [](DefaultPairingHandler& h) { h.setStatus(PairingStatus::Paired); }, PairingStatus::Paired},
        {"declined", [](DefaultPairingHandler& h) { h.declinePairing(); }, PairingStatus::Unpaired},
        {"device says unpaired",
         [](DefaultPairingHandler& h) { h.updatePairingStatus(PairingStatus::Unpaired); }, PairingStatus::Unpaired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        timeouts.clear();
        auto handler = makeHandler();
        handler->requestPairing();
        queue->advance(10s);
        c.change(*handler);
        const auto sentBefore = link->sent.size();

        queue->advance(60s);
        EXPECT_TRUE(timeouts.empty());
        EXPECT_EQ(handler->pairingStatus(), c.after);
        EXPECT_EQ(link->sent.size(), sentBefore);
        EXPECT_EQ(queue->timerCount(), 0u);
    }
}

TEST_F(DefaultPairingHandlerTest, NewPendingStatusArmsAFresh25Seconds) {
    auto handler = makeHandler();
    handler->requestPairing();
    queue->advance(10s);
    handler->setStatus(PairingStatus::RequestedByPeer);

    queue->advance(24s);  // 34 s after the request, 24 s after the new status
    EXPECT_TRUE(timeouts.empty());
    EXPECT_EQ(queue->timerCount(), 1u);
    queue->advance(1s);
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0].status, PairingStatus::RequestedByPeer);
    EXPECT_EQ(handler->pairingStatus(), PairingStatus::Unpaired);
}

TEST_F(DefaultPairingHandlerTest, ArmingIsPostedAndSkippedWhenTheStatusMovedOn) {
    auto handler = makeHandler();
    handler->setStatus(PairingStatus::Requested);
    EXPECT_EQ(queue->timerCount(), 0u) << "armed from the main queue, not inline";
    EXPECT_EQ(queue->queuedCount(), 1u);

    handler->setStatus(PairingStatus::Paired);
    queue->runPending();
    EXPECT_EQ(queue->timerCount(), 0u);

    // Withdrawn and asked again before the queue ran: still one time-out, 25 s out.
    handler->setStatus(PairingStatus::Unpaired);
    handler->setStatus(PairingStatus::Requested);
    handler->setStatus(PairingStatus::Unpaired);
    handler->setStatus(PairingStatus::Requested);
    queue->runPending();
    EXPECT_EQ(queue->timerCount(), 1u);
    EXPECT_EQ(queue->nextTimerDue(), queue->now() + 25s);
    queue->advance(25s);
    EXPECT_EQ(timeouts.size(), 1u);
}

TEST_F(DefaultPairingHandlerTest, SameStatusAgainKeepsTheRunningTimeOut) {
    auto handler = makeHandler();
    handler->requestPairing();
    queue->advance(20s);
    handler->setStatus(PairingStatus::Requested);
    handler->updatePairingStatus(PairingStatus::Requested);
    queue->advance(5s);
    EXPECT_EQ(timeouts.size(), 1u);
}

TEST_F(DefaultPairingHandlerTest, GoneHandlerLeavesNoTimeOutBehind) {
    auto handler = makeHandler();
    handler->requestPairing();
    queue->runPending();
    std::weak_ptr<DefaultPairingHandler> watch = handler;
    handler.reset();
    EXPECT_TRUE(watch.expired()) << "neither the queue nor the timer keeps the handler";

    const auto sentBefore = link->sent.size();
    queue->advance(30s);
    EXPECT_TRUE(timeouts.empty());
    EXPECT_EQ(link->sent.size(), sentBefore);
    EXPECT_EQ(queue->timerCount(), 0u);
}

TEST_F(DefaultPairingHandlerTest, HandlerGoneBeforeThePostedArmingRuns) {
    auto handler = makeHandler();
    handler->setStatus(PairingStatus::RequestedByPeer);
    handler.reset();
    queue->runPending();
    EXPECT_EQ(queue->timerCount(), 0u);
}

TEST_F(DefaultPairingHandlerTest, UpdatePairingStatusSendsNothingAndTakesPairedOnlyWithACertificate) {
    struct Case {
        PairingStatus from;
        PairingStatus given;
        bool certificateInStore;
        PairingStatus expected;
    };
    const std::vector<Case> cases = {
        {PairingStatus::Unpaired, PairingStatus::Paired, false, PairingStatus::Unpaired},
        {PairingStatus::Requested, PairingStatus::Paired, false, PairingStatus::Unpaired},
        {PairingStatus::Unpaired, PairingStatus::Paired, true, PairingStatus::Paired},
        {PairingStatus::Paired, PairingStatus::Unpaired, true, PairingStatus::Unpaired},
        {PairingStatus::Unpaired, PairingStatus::RequestedByPeer, false, PairingStatus::RequestedByPeer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << toString(c.from) << " + " << toString(c.given)
                                          << " certificate=" << c.certificateInStore);
        record->setCertificate(std::nullopt);
        auto handler = makeHandler();
        reach(*handler, c.from);
        record->setCertificate(c.certificateInStore ? std::optional(peer()) : std::nullopt);
        link->sent.clear();

        handler->updatePairingStatus(c.given);
        queue->runPending();
        EXPECT_EQ(handler->pairingStatus(), c.expected);
        EXPECT_TRUE(link->sent.empty());
        if (c.expected == PairingStatus::Unpaired) {
            EXPECT_FALSE(certificateStored());
        }
        EXPECT_EQ(queue->timerCount(), isPending(c.expected) ? 1u : 0u);
    }
}

TEST_F(DefaultPairingHandlerTest, UpdateToRequestedArmsTheTimeOutWithoutSendingAndRefusesAtExpiry) {
    auto handler = makeHandler();
    handler->updatePairingStatus(PairingStatus::Requested);
    queue->runPending();
    EXPECT_TRUE(link->sent.empty());
    EXPECT_EQ(queue->timerCount(), 1u);

    queue->advance(25s);
    EXPECT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(handler->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_EQ(link->bodies(), std::vector<Json>{kRefuse});
}

TEST_F(DefaultPairingHandlerTest, AcceptWithoutAnyCertificateRefusesAndKeepsTheStatus) {
    for (auto status : {PairingStatus::Unpaired, PairingStatus::Requested, PairingStatus::RequestedByPeer}) {
        SCOPED_TRACE(toString(status));
        timeouts.clear();
        auto handler = makeHandler();
        reach(*handler, status);
        link->certificate.reset();
        link->sent.clear();

        handler->acceptPairing();

        EXPECT_EQ(handler->pairingStatus(), status);
        EXPECT_EQ(link->bodies(), std::vector<Json>{kRefuse});
        EXPECT_FALSE(certificateStored());
        EXPECT_EQ(record->certificateName(), "");
        if (isPending(status)) {
            // Still pending: the time-out ends it.
            queue->advance(25s);
            EXPECT_EQ(timeouts.size(), 1u);
            EXPECT_EQ(handler->pairingStatus(), PairingStatus::Unpaired);
        }
    }
}

TEST_F(DefaultPairingHandlerTest, AcceptStoresThePeerCertificateAndPairs) {
    for (auto status : {PairingStatus::Unpaired, PairingStatus::Requested, PairingStatus::RequestedByPeer}) {
        SCOPED_TRACE(toString(status));
        record->setCertificate(std::nullopt);
        auto handler = makeHandler();
        reach(*handler, status);
        link->certificate = peer();
        link->sent.clear();

        handler->acceptPairing();
        queue->runPending();

        EXPECT_EQ(handler->pairingStatus(), PairingStatus::Paired);
        EXPECT_EQ(link->bodies(), std::vector<Json>{kRequestNoTimestamp});
        EXPECT_EQ(record->certificate(), peer());
        EXPECT_EQ(record->certificateName(), DeviceConfiguration::defaultCertificateName("peer_1"));
        EXPECT_EQ(queue->timerCount(), 0u) << "pairing ends the pending time-out";
    }
}

TEST_F(DefaultPairingHandlerTest, AcceptKeepsACertificateAlreadyStored) {
    record->setCertificate(peer());
    auto handler = makeHandler();
    reach(*handler, PairingStatus::RequestedByPeer);
    link->certificate = Certificates::shared().otherPeer;
    link->sent.clear();

    handler->acceptPairing();
    EXPECT_EQ(handler->pairingStatus(), PairingStatus::Paired);
    EXPECT_EQ(record->certificate(), peer());
    EXPECT_EQ(link->bodies(), std::vector<Json>{kRequestNoTimestamp});

    // Accepting again while paired answers {"pair": true} once more.
    handler->acceptPairing();
    EXPECT_EQ(handler->pairingStatus(), PairingStatus::Paired);
    EXPECT_EQ(link->bodies(), (std::vector<Json>{kRequestNoTimestamp, kRequestNoTimestamp}));
}

TEST_F(DefaultPairingHandlerTest, AcceptWhenTheStoredCertificateCannotBeReadBackRefuses) {
    auto handler = makeHandler();
    reach(*handler, PairingStatus::RequestedByPeer);
    link->certificate = peer();
    link->sent.clear();
    // The key store takes the certificate but finds nothing afterwards.
    keychain->failNext(KeychainItemClass::certificate, MemoryKeychain::Operation::find, KeychainStatus::itemNotFound,
                       100);

    handler->acceptPairing();
    EXPECT_EQ(handler->pairingStatus(), PairingStatus::RequestedByPeer);
    EXPECT_EQ(link->bodies(), std::vector<Json>{kRefuse});
    keychain->clearFailures();
}

TEST_F(DefaultPairingHandlerTest, AcceptFallsToUnpairedWhenTheCertificateVanishesWhileSending) {
    auto handler = makeHandler();
    reach(*handler, PairingStatus::RequestedByPeer);
    link->certificate = peer();
    link->sent.clear();
    link->onSend = [this](const DataPacket& packet) {
        if (packet.body == kRequestNoTimestamp) {
            (void)keychain->remove(KeychainItemClass::certificate, record->certificateName());
        }
    };

    handler->acceptPairing();
    EXPECT_EQ(handler->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_EQ(link->bodies(), (std::vector<Json>{kRequestNoTimestamp, kRefuse}));
}

TEST_F(DefaultPairingHandlerTest, EveryFallToUnpairedForgetsCertificateCodeAndTimestamp) {
    struct Case {
        const char* name;
        PairingStatus from;
        std::function<void(DefaultPairingHandler&)> fall;
        bool refuses;           // sends {"pair": false}
        bool certificateStored;  // before the fall
    };
    const std::vector<Case> cases = {
        {"decline request of peer", PairingStatus::RequestedByPeer, [](auto& h) { h.declinePairing(); }, true, true},
        {"withdraw own request", PairingStatus::Requested, [](auto& h) { h.declinePairing(); }, true, true},
        {"unpair", PairingStatus::Paired, [](auto& h) { h.unpair(); }, true, true},
        {"peer refused", PairingStatus::Requested, [](auto& h) { h.setStatus(PairingStatus::Unpaired); }, false, true},
        {"peer unpaired", PairingStatus::Paired, [](auto& h) { h.setStatus(PairingStatus::Unpaired); }, false, true},
        {"device says unpaired", PairingStatus::Paired,
         [](auto& h) { h.updatePairingStatus(PairingStatus::Unpaired); }, false, true},
        {"device says paired, no certificate", PairingStatus::RequestedByPeer,
         [](auto& h) { h.updatePairingStatus(PairingStatus::Paired); }, false, false},
    };
    installHostIdentity();
    link->certificate = peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record->setCertificate(std::nullopt);
        auto handler = makeHandler();
        reach(*handler, c.from);
        // Pending states keep a certificate of an earlier pairing, if the case wants one.
        if (c.from != PairingStatus::Paired) record->setCertificate(c.certificateStored ? std::optional(peer()) : std::nullopt);
        handler->setPairingTimestamp(kNow);
        handler->updateVerificationCode();
        ASSERT_TRUE(handler->verificationCode());
        link->sent.clear();

        c.fall(*handler);
        queue->runPending();

        EXPECT_EQ(handler->pairingStatus(), PairingStatus::Unpaired);
        EXPECT_FALSE(certificateStored());
        EXPECT_FALSE(handler->verificationCode());
        EXPECT_FALSE(handler->pairingTimestamp());
        EXPECT_EQ(link->bodies(), c.refuses ? std::vector<Json>{kRefuse} : std::vector<Json>{});
        EXPECT_EQ(queue->timerCount(), 0u);
    }
}

TEST_F(DefaultPairingHandlerTest, DeclineWhileUnpairedStillRefuses) {
    auto handler = makeHandler();
    handler->declinePairing();
    handler->unpair();
    EXPECT_EQ(handler->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_EQ(link->bodies(), (std::vector<Json>{kRefuse, kRefuse}));
}

TEST_F(DefaultPairingHandlerTest, VerificationCodeUsesHostAndPeerCertificatesAndTheTimestamp) {
    installHostIdentity();
    const Certificate& host = Certificates::shared().host;
    link->certificate = peer();

    auto v8 = makeHandler(8);
    v8->requestPairing();
    ASSERT_TRUE(v8->verificationCode());
    EXPECT_EQ(v8->verificationCode(), CertificateUtils::pairVerificationCode(host, peer(), kNow));
    EXPECT_NE(v8->verificationCode(), CertificateUtils::pairVerificationCode(host, peer(), std::nullopt));
    v8->declinePairing();

    auto v7 = makeHandler(7);
    v7->requestPairing();
    EXPECT_EQ(v7->verificationCode(), CertificateUtils::pairVerificationCode(host, peer(), std::nullopt));

    // A peer's request: the link stores the peer's timestamp, then asks for the code.
    auto incoming = makeHandler(8);
    incoming->setPairingTimestamp(1234);
    incoming->updateVerificationCode();
    EXPECT_EQ(incoming->verificationCode(), CertificateUtils::pairVerificationCode(host, peer(), 1234));
    EXPECT_EQ(incoming->pairingStatus(), PairingStatus::Unpaired) << "computing the code changes nothing else";
}

TEST_F(DefaultPairingHandlerTest, VerificationCodeIsNoneWithoutEitherCertificate) {
    // No host identity in the record's store.
    link->certificate = peer();
    auto noHost = makeHandler();
    noHost->requestPairing();
    EXPECT_EQ(noHost->pairingStatus(), PairingStatus::Requested) << "pairing goes on without a code";
    EXPECT_FALSE(noHost->verificationCode());
    noHost->declinePairing();

    installHostIdentity();
    link->certificate.reset();
    auto noPeer = makeHandler();
    noPeer->setPairingTimestamp(kNow);
    noPeer->updateVerificationCode();
    EXPECT_FALSE(noPeer->verificationCode());

    // A code computed earlier goes when the peer certificate is no longer known.
    link->certificate = peer();
    noPeer->updateVerificationCode();
    ASSERT_TRUE(noPeer->verificationCode());
    link->certificate.reset();
    noPeer->updateVerificationCode();
    EXPECT_FALSE(noPeer->verificationCode());
}

TEST_F(DefaultPairingHandlerTest, WithoutALinkNothingIsSentAndNothingBreaks) {
    auto handler = DefaultPairingHandler::create(record, [] { return kNow; });
    handler->setPeerProtocolVersion(8);
    handler->requestPairing();
    EXPECT_EQ(handler->pairingStatus(), PairingStatus::Requested);
    handler->acceptPairing();
    EXPECT_EQ(handler->pairingStatus(), PairingStatus::Requested);
    queue->advance(25s);
    EXPECT_EQ(handler->pairingStatus(), PairingStatus::Unpaired);
}

}  // namespace
}  // namespace orbilane
