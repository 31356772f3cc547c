// The link layer against real peers over loopback: two of our hosts, or a raw peer that plays
// old protocol versions, wrong identities, floods and silence by hand. Covers the identity
// exchange and TLS roles, who is trusted when, pairing over the wire, the send queue and its
// completions, half-close, the line bound, the Open deadline and the two notifications.

#include "Core/Link/Connection.h"

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Core/Link/PairPacket.h"
#include "Core/Payload/PayloadPortRegistry.h"
#include "Core/Link/LinkTestSupport.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::Host;
using testing::RawPeer;
using testing::RecordingDelegate;
using testing::loopback;
using testing::storePeer;

constexpr std::chrono::milliseconds wait = 30s;  // generous: a loaded machine makes RSA keys slowly

// Who opens the TCP stream when a raw peer is involved.
enum class Dial { peerDials, weDial };

const char* toString(Dial dial) { return dial == Dial::peerDials ? "peerDials" : "weDial"; }

DataPacket marked(const std::string& type, const std::string& marker) {
    return DataPacket(type, Json{{"marker", marker}});
}

class ConnectionLinkTest : public ::testing::Test {
protected:
    testing::LogCapture logs;
    testing::ScopedLimits limitsGuard;
    std::shared_ptr<testing::ManualMainQueue> main = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scope{main};
    std::shared_ptr<EventLoopGroup> group = std::make_shared<EventLoopGroup>("test-lan");
    // For a host whose loop a test holds back while the other runs.
    std::shared_ptr<EventLoopGroup> otherGroup = std::make_shared<EventLoopGroup>("test-lan-2");
    std::vector<std::unique_ptr<Host>> hosts;

    void TearDown() override {
        if (HasFailure()) {
            // What the links said is the quickest way to see why a wait ran out.
            for (const auto& record : logs.records()) {
                if (record.category == Logger::network().category()) std::fprintf(stderr, "  | %s\n", record.message.c_str());
            }
        }
        for (auto& host : hosts) {
            host->closeAll();
            host->setup->stop();
        }
        main->runUntil([] { return false; }, 50ms);
        group->shutdown();
        otherGroup->shutdown();
    }

    Host& makeHost(std::shared_ptr<EventLoopGroup> loop = nullptr) {
        hosts.push_back(std::make_unique<Host>(loop ? loop : group));
        return *hosts.back();
    }

    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = wait) {
        return main->runUntil(predicate, timeout);
    }

    // A network log record holding every part.
    bool logged(const std::vector<std::string>& parts) const {
        for (const auto& record : logs.records()) {
            if (record.category != Logger::network().category()) continue;
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& part) { return record.message.find(part) != std::string::npos; })) {
                return true;
            }
        }
        return false;
    }
    std::size_t loggedCount(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& record : logs.records()) {
            if (record.message.find(text) != std::string::npos) ++n;
        }
        return n;
    }

    // `dialer` connects to `listener` as if it had heard its announcement; true once both
    // sides have a new Open link.
    bool link(Host& listener, Host& dialer) {
        const auto openedBefore = listener.opened.size() + dialer.opened.size();
        auto port = listener.setup->listen();
        if (!port) return false;
        if (!dialer.setup->connect(loopback(*port), listener.identityPacket())) return false;
        return waitFor([&] {
            return listener.opened.size() + dialer.opened.size() == openedBefore + 2 &&
                   !listener.opened.empty() && !dialer.opened.empty();
        });
    }

    // Starts a stream between `host` and `raw`: the peer dials and sends its identity first
    // (then waits for our client hello as TLS server when it speaks TLS), or we dial the
    // peer, which starts TLS as client once our identity line has arrived. Returns our link
    // when we dialled.
    std::shared_ptr<Connection> connect(Host& host, RawPeer& raw, Dial dial) {
        const bool tls = raw.protocolVersion() >= ConnectionProvider::minVersionWithSSLSupport;
        if (dial == Dial::peerDials) {
            auto port = host.setup->listen();
            EXPECT_TRUE(port);
            raw.connect(port.value_or(0));
            raw.sendPacket(raw.identityPacket());
            if (tls) raw.startTls(TLSRole::server);
            return nullptr;
        }
        auto link = host.setup->connect(loopback(raw.listen()), raw.identityPacket());
        EXPECT_TRUE(link);
        if (tls) {
            EXPECT_TRUE(waitFor([&] { return raw.packets(false).size() == 1; }));
            raw.startTls(TLSRole::client);
        }
        return link;
    }

    // As connect(), until our link is Open (a version-8 peer sends its identity again inside TLS).
    bool open(Host& host, RawPeer& raw, Dial dial) {
        const auto before = host.opened.size();
        connect(host, raw, dial);
        if (raw.protocolVersion() >= 8) {
            if (!waitFor([&] { return raw.handshakeDone(); })) return false;
            raw.sendPacket(raw.identityPacket());
        }
        return waitFor([&] { return host.opened.size() == before + 1; });
    }
};

// ---- Identity exchange and TLS roles between two of our hosts

struct RoleCase {
    const char* name;
    bool firstDials;  // the first host dials the second, else the other way round
};

class ConnectionRoleTest : public ConnectionLinkTest, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(ConnectionRoleTest, BothSidesOpenOverTlsWithTheOtherCertificateAndTheDialerServes) {
    Host& first = makeHost();
    Host& second = makeHost();
    Host& dialer = GetParam().firstDials ? first : second;
    Host& listener = GetParam().firstDials ? second : first;
    ASSERT_TRUE(link(listener, dialer));

    for (auto [self, peer] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
        const auto& link = self->link();
        EXPECT_EQ(link->state(), Connection::State::Open);
        EXPECT_EQ(link->peerCertificate(), peer->certificate());
        EXPECT_EQ(link->identity()->getDeviceId().value(), peer->id());
        EXPECT_EQ(link->peerProtocolVersion(), 8u);
        EXPECT_EQ(link->pairingStatus(), PairingStatus::Unpaired);
        // Seeing a certificate pins nothing; only pairing does.
        EXPECT_FALSE(self->config->deviceConfig(peer->id())->certificate());
    }
    // A link's description names its peer: the dialer's link is the server.
    EXPECT_TRUE(logged({"Starting TLS handshake as SERVER", listener.id()}));
    EXPECT_TRUE(logged({"Starting TLS handshake as CLIENT", dialer.id()}));
    EXPECT_FALSE(logged({"Starting TLS handshake as SERVER", dialer.id()}));
    EXPECT_FALSE(logged({"Starting TLS handshake as CLIENT", listener.id()}));
    EXPECT_TRUE(logged({"Updated identity from v8 post-TLS packet", listener.id()}));
    EXPECT_TRUE(logged({"Updated identity from v8 post-TLS packet", dialer.id()}));
    // The transport upgrades once, on the first identity line only.
    EXPECT_FALSE(logged({"TLS already in progress or completed"}));
    EXPECT_FALSE(logged({"finishInitialization already called"}));

    // Once Open, the identity exchange is over.
    const auto& link = dialer.link();
    link->secureClient();
    EXPECT_TRUE(logged({"secureClient called but connection initialization already finished (state: Open)"}));
    link->finishInitialization();
    EXPECT_TRUE(logged({"finishInitialization called but connection initialization already finished (state: Open)"}));
    auto applied = link->applyIdentity(listener.identityPacket());
    ASSERT_FALSE(applied);
    EXPECT_EQ(std::get<Connection::ConnectionError>(applied.error()),
              Connection::ConnectionError::initializationAlreadyFinished);
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionRoleTest,
                         ::testing::Values(RoleCase{"FirstDials", true}, RoleCase{"SecondDials", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A raw TLS peer of version 7 or 8: what crosses the wire, and when the link opens

struct TlsPeerCase {
    Dial dial;
    int version;
};

class ConnectionTlsPeerTest : public ConnectionLinkTest, public ::testing::WithParamInterface<TlsPeerCase> {};

TEST_P(ConnectionTlsPeerTest, IdentitiesCrossInOrderAndTheLinkOpensWhenTheVersionSays) {
    const Dial dial = GetParam().dial;
    const int version = GetParam().version;
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", version}});
    auto outgoing = connect(host, raw, dial);
    ASSERT_TRUE(waitFor([&] { return raw.handshakeDone(); })) << raw.tlsError();

    if (version >= 8) {
        // Our identity again, inside TLS; the link waits for the peer's.
        ASSERT_TRUE(waitFor([&] { return raw.packets(true).size() == 1; }));
        EXPECT_TRUE(host.opened.empty());
        if (outgoing) {
            EXPECT_EQ(outgoing->state(), Connection::State::Initializing);
            EXPECT_TRUE(outgoing->waitingForV8PostTLSIdentity());
        }
        raw.sendPacket(raw.identityPacket());
    }
    ASSERT_TRUE(waitFor([&] { return host.opened.size() == 1; }));
    const auto& link = host.link();
    EXPECT_EQ(link->peerCertificate(), raw.certificate());
    EXPECT_EQ(raw.presentedCertificate(), host.certificate());
    EXPECT_EQ(link->peerProtocolVersion(), static_cast<std::uint64_t>(version));
    EXPECT_FALSE(link->waitingForV8PostTLSIdentity());

    link->send(marked("test.marker", "after-open"));
    ASSERT_TRUE(waitFor([&] { return raw.received("test.marker", "after-open"); }));

    // In plain text only the dialer's identity, addressed to a version-8 peer by id.
    const auto plain = raw.packets(false);
    if (dial == Dial::peerDials) {
        EXPECT_TRUE(plain.empty());
    } else {
        ASSERT_EQ(plain.size(), 1u);
        EXPECT_EQ(plain[0].type, DataPacket::identityPacketType);
        EXPECT_EQ(plain[0].getDeviceId().value(), host.id());
        EXPECT_EQ(plain[0].body.contains("targetDeviceId"), version >= 8);
        if (version >= 8) {
            EXPECT_EQ(plain[0].body["targetDeviceId"], raw.id());
        }
    }
    // Inside TLS: our identity again for version 8 only, then the packet.
    std::vector<std::string> types;
    for (const auto& packet : raw.packets(true)) types.push_back(packet.type);
    std::vector<std::string> expected;
    if (version >= 8) expected.push_back(std::string(DataPacket::identityPacketType));
    expected.push_back("test.marker");
    EXPECT_EQ(types, expected);
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionTlsPeerTest,
                         ::testing::Values(TlsPeerCase{Dial::peerDials, 7}, TlsPeerCase{Dial::weDial, 7},
                                           TlsPeerCase{Dial::peerDials, 8}, TlsPeerCase{Dial::weDial, 8}),
                         [](const auto& info) {
                             return std::string(toString(info.param.dial)) + "Version" +
                                    std::to_string(info.param.version);
                         });

// ---- The identity a version-8 peer sends inside TLS must match the first one

struct PostTlsIdentityCase {
    const char* name;
    Json changes;  // merged into the peer's identity body; null removes a key; "<other>" is another id
    bool opens;
    const char* log;  // with <peer> and <other> for the ids
};

class ConnectionPostTlsIdentityTest : public ConnectionLinkTest, public ::testing::WithParamInterface<PostTlsIdentityCase> {};

std::string substitute(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST_P(ConnectionPostTlsIdentityTest, MatchOpensTheLinkAndMismatchClosesIt) {
    const auto& param = GetParam();
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 8}});
    const std::string other = Configuration::generateDeviceId();

    connect(host, raw, Dial::peerDials);
    ASSERT_TRUE(waitFor([&] { return raw.packets(true).size() == 1; })) << raw.tlsError();
    DataPacket second = raw.identityPacket();
    Json changes = Json::parse(substitute(param.changes.dump(), "<other>", other));
    second.body.merge_patch(changes);
    raw.sendPacket(second);

    if (param.opens) {
        ASSERT_TRUE(waitFor([&] { return host.opened.size() == 1; }));
        EXPECT_EQ(host.link()->identity()->body, second.body);
        EXPECT_EQ(host.link()->peerProtocolVersion(), 8u);
        EXPECT_TRUE(host.closedBeforeOpen.empty());
    } else {
        ASSERT_TRUE(waitFor([&] { return host.closedBeforeOpen.size() == 1 && raw.sawEnd(); }));
        EXPECT_TRUE(host.opened.empty());
        EXPECT_TRUE(logged({substitute(substitute(param.log, "<peer>", raw.id()), "<other>", other)}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Connection, ConnectionPostTlsIdentityTest,
    ::testing::Values(
        PostTlsIdentityCase{"SameIdentity", Json::object(), true, ""},
        PostTlsIdentityCase{"WithoutProtocolVersion", Json{{"protocolVersion", nullptr}}, true, ""},
        PostTlsIdentityCase{"OtherDeviceId", Json{{"deviceId", "<other>"}}, false,
                            "v8 post-TLS deviceId mismatch: pre-TLS=<peer> post-TLS=<other> — aborting connection"},
        PostTlsIdentityCase{"WithoutDeviceId", Json{{"deviceId", nullptr}}, false,
                            "v8 post-TLS deviceId mismatch: pre-TLS=<peer> post-TLS=nil — aborting connection"},
        PostTlsIdentityCase{"OtherProtocolVersion", Json{{"protocolVersion", 7}}, false,
                            "v8 post-TLS protocolVersion mismatch: pre-TLS=8 post-TLS=7 — aborting connection"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A paired peer must present the certificate stored at pairing

struct TrustCase {
    const char* name;
    bool firstDials;
    bool storedIsPeers;  // else the peer's certificate changed since pairing
};

class ConnectionTrustTest : public ConnectionLinkTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(ConnectionTrustTest, PairedPeerOpensOnlyWithTheStoredCertificate) {
    const auto& param = GetParam();
    Host& first = makeHost();
    Host& second = makeHost();
    Host& dialer = param.firstDials ? first : second;
    Host& listener = param.firstDials ? second : first;
    const Certificate stranger = testing::makeConfiguration()->hostCertificate()->certificate;
    storePeer(*first.config, second.id(), param.storedIsPeers ? second.certificate() : stranger);
    storePeer(*second.config, first.id(), first.certificate());

    auto port = listener.setup->listen();
    ASSERT_TRUE(port);
    ASSERT_TRUE(dialer.setup->connect(loopback(*port), listener.identityPacket()));

    if (param.storedIsPeers) {
        ASSERT_TRUE(waitFor([&] { return first.opened.size() == 1 && second.opened.size() == 1; }));
        EXPECT_EQ(first.link()->pairingStatus(), PairingStatus::Paired);
        EXPECT_EQ(second.link()->pairingStatus(), PairingStatus::Paired);
        EXPECT_TRUE(logged({"Post-handshake certificate validation succeeded for paired device"}));
        second.link()->send(marked("test.ping", "paired"));
        ASSERT_TRUE(waitFor([&] { return first.events().has("read:test.ping"); }));
    } else {
        ASSERT_TRUE(waitFor([&] { return first.closedBeforeOpen.size() == 1 && second.closedBeforeOpen.size() == 1; }));
        EXPECT_TRUE(first.opened.empty());
        EXPECT_TRUE(second.opened.empty());
        EXPECT_TRUE(logged({"Post-handshake certificate validation failed - closing connection"}));
        // The pairing stays as it was; the impostor changed nothing.
        auto record = first.config->deviceConfig(second.id());
        EXPECT_EQ(record->certificate(), stranger);
        EXPECT_TRUE(record->isPaired());
    }
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionTrustTest,
                         ::testing::Values(TrustCase{"StoredCertificateFirstDials", true, true},
                                           TrustCase{"StoredCertificateSecondDials", false, true},
                                           TrustCase{"OtherCertificateFirstDials", true, false},
                                           TrustCase{"OtherCertificateSecondDials", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A transport that calls finishInitialization() only after the handshake is over: the link
// opens then, unless the check after the handshake already closed it.
struct LateFinishCase {
    const char* name;
    bool storedIsPeers;      // a paired record with the peer's certificate, else with another one
    bool peerIdentityFirst;  // the peer's identity inside TLS arrives before our finish
};

class ConnectionLateFinishTest : public ConnectionLinkTest, public ::testing::WithParamInterface<LateFinishCase> {};

TEST_P(ConnectionLateFinishTest, FinishingAfterTheHandshakeOpensOnlyATrustedLink) {
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 8}});
    storePeer(*host.config, raw.id(),
              GetParam().storedIsPeers ? raw.certificate()
                                       : testing::makeConfiguration()->hostCertificate()->certificate);
    auto recorder = std::make_shared<RecordingDelegate>();
    auto link = Connection::createOutgoing(loopback(raw.listen()), raw.identityPacket(), host.config, group);
    ASSERT_TRUE(link);
    link->setDelegate(recorder);
    link->send(DataPacket::identityPacket(Json{{"targetDeviceId", raw.id()}, {"targetProtocolVersion", 8}},
                                          *host.config));
    ASSERT_TRUE(waitFor([&] { return raw.packets(false).size() == 1; }));
    link->secureServer();
    raw.startTls(TLSRole::client);
    ASSERT_TRUE(waitFor([&] { return logged({"TLS handshake completed for"}); }));
    EXPECT_TRUE(raw.packets(true).empty());  // nothing yet: initialisation is not finished

    if (!GetParam().storedIsPeers) {
        ASSERT_TRUE(waitFor([&] { return recorder->has("state:Closed"); }));
        link->finishInitialization();
        EXPECT_TRUE(logged({"finishInitialization called but connection initialization already finished (state: Closed)"}));
        main->runPending();
        EXPECT_FALSE(recorder->has("state:Open"));
        return;
    }
    if (GetParam().peerIdentityFirst) {
        raw.sendPacket(raw.identityPacket());
        ASSERT_TRUE(waitFor([&] { return logged({"handle(packet type: kdeconnect.identity"}); }));
        link->finishInitialization();
    } else {
        link->finishInitialization();
        ASSERT_TRUE(waitFor([&] { return raw.packets(true).size() == 1; }));
        raw.sendPacket(raw.identityPacket());
    }
    ASSERT_TRUE(waitFor([&] { return recorder->has("state:Open"); }));
    EXPECT_FALSE(recorder->has("read:kdeconnect.identity"));  // it never went to the transport
    ASSERT_TRUE(waitFor([&] { return raw.packets(true).size() == 1; }));  // ours, once
    EXPECT_EQ(link->pairingStatus(), PairingStatus::Paired);
    link->close();
    ASSERT_TRUE(waitFor([&] { return recorder->has("state:Closed"); }));
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionLateFinishTest,
                         ::testing::Values(LateFinishCase{"StoredCertificate", true, false},
                                           LateFinishCase{"StoredCertificatePeerIdentityFirst", true, true},
                                           LateFinishCase{"OtherCertificate", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- TLS clients our server refuses

struct RefusedClientCase {
    const char* name;
    TlsEngine::TestOptions options;
};

class ConnectionRefusedClientTest : public ConnectionLinkTest,
                                    public ::testing::WithParamInterface<RefusedClientCase> {};

TEST_P(ConnectionRefusedClientTest, HandshakeFailsAndTheLinkNeverOpens) {
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 8}});
    ASSERT_TRUE(host.setup->connect(loopback(raw.listen()), raw.identityPacket()));
    ASSERT_TRUE(waitFor([&] { return raw.packets(false).size() == 1; }));
    raw.startTls(TLSRole::client, GetParam().options);
    ASSERT_TRUE(waitFor([&] { return host.closedBeforeOpen.size() == 1 && raw.sawEnd(); }));
    EXPECT_TRUE(host.opened.empty());
    EXPECT_FALSE(raw.handshakeDone() && !raw.packets(true).empty());
    EXPECT_TRUE(logged({"Connection error: TLS:"}));
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionRefusedClientTest,
                         ::testing::Values(RefusedClientCase{"WithoutCertificate", {true, 0, std::nullopt, {}}},
                                           RefusedClientCase{"Tls11", {false, TLS1_1_VERSION, 0, {}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Pairing between two hosts over the wire

enum class Answer { accept, decline, none };

struct PairingCase {
    const char* name;
    Answer answer;
    std::vector<std::string> requester;
    std::vector<std::string> responder;
};

class ConnectionPairingTest : public ConnectionLinkTest, public ::testing::WithParamInterface<PairingCase> {};

TEST_P(ConnectionPairingTest, BothSidesShowTheSameCodeAndEndAsTheAnswerSays) {
    const auto& param = GetParam();
    Host& responder = makeHost(otherGroup);
    Host& requester = makeHost();
    ASSERT_TRUE(link(responder, requester));

    {
        // The requester's time-out starts now; the responder's only when it reads the
        // request, 10 s later on the virtual clock, so that the requester gives up first.
        std::optional<testing::LoopGate> gate;
        if (param.answer == Answer::none) gate.emplace(*otherGroup);
        requester.link()->requestPairing();
        if (gate) main->advance(10s);
    }
    ASSERT_TRUE(waitFor([&] { return responder.events().has("request"); }));
    ASSERT_TRUE(requester.link()->verificationCode());
    EXPECT_EQ(responder.link()->verificationCode(), requester.link()->verificationCode());

    switch (param.answer) {
        case Answer::accept: responder.link()->acceptPairing(); break;
        case Answer::decline: responder.link()->declinePairing(); break;
        case Answer::none: main->advance(15s); break;
    }
    ASSERT_TRUE(waitFor([&] {
        return requester.events().notices().size() == param.requester.size() &&
               responder.events().notices().size() == param.responder.size();
    })) << ::testing::PrintToString(requester.events().notices())
        << ::testing::PrintToString(responder.events().notices());
    EXPECT_EQ(requester.events().notices(), param.requester);
    EXPECT_EQ(responder.events().notices(), param.responder);

    const bool paired = param.answer == Answer::accept;
    const auto status = paired ? PairingStatus::Paired : PairingStatus::Unpaired;
    EXPECT_EQ(requester.link()->pairingStatus(), status);
    EXPECT_EQ(responder.link()->pairingStatus(), status);
    EXPECT_EQ(requester.config->deviceConfig(responder.id())->certificate(),
              paired ? std::optional(responder.certificate()) : std::nullopt);
    EXPECT_EQ(responder.config->deviceConfig(requester.id())->certificate(),
              paired ? std::optional(requester.certificate()) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Connection, ConnectionPairingTest,
    ::testing::Values(PairingCase{"Accepted", Answer::accept, {"pairing:Requested", "pairing:Paired"},
                                  {"request", "pairing:Paired"}},
                      PairingCase{"Declined", Answer::decline,
                                  {"pairing:Requested", "failed:DefaultPairingHandler.Error.declinedByPeer",
                                   "pairing:Unpaired"},
                                  {"request", "pairing:Unpaired"}},
                      // The requester's {"pair": false} is what turns the responder Unpaired.
                      PairingCase{"TimedOut", Answer::none,
                                  {"pairing:Requested", "failed:DefaultPairingHandler.Error.timedOut",
                                   "pairing:Unpaired"},
                                  {"request", "pairing:Unpaired"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A peer below protocol version 6: plain stream, and never trusted

struct OldPeerCase {
    const char* name;
    Dial dial;
    bool certificateStored;
};

class ConnectionOldPeerTest : public ConnectionLinkTest, public ::testing::WithParamInterface<OldPeerCase> {};

TEST_P(ConnectionOldPeerTest, OpensPlainAndUnpairedUnlessACertificateIsStored) {
    const auto& param = GetParam();
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 5}});
    if (param.certificateStored) storePeer(*host.config, raw.id(), raw.certificate());
    connect(host, raw, param.dial);

    if (param.certificateStored) {
        ASSERT_TRUE(waitFor([&] { return host.closedBeforeOpen.size() == 1 && raw.sawEnd(); }));
        EXPECT_TRUE(host.opened.empty());
        EXPECT_TRUE(logged({"without TLS to a device with a stored certificate - closing"}));
        return;
    }
    ASSERT_TRUE(waitFor([&] { return host.opened.size() == 1; }));
    const auto& link = host.link();
    EXPECT_EQ(link->state(), Connection::State::Open);
    EXPECT_EQ(link->peerProtocolVersion(), 5u);
    EXPECT_FALSE(link->peerCertificate());
    EXPECT_EQ(link->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_FALSE(logged({"Starting TLS handshake"}));

    // Plain packets both ways; an unpaired peer's packet is answered with {"pair": false}
    // and reaches nobody.
    raw.sendPacket(marked("test.ping", "unpaired"));
    ASSERT_TRUE(waitFor([&] { return raw.unpairCount() == 1; }));
    EXPECT_FALSE(host.events().has("read:test.ping"));
    const auto lines = raw.lines();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const RawPeer::Line& line) { return line.overTls; }));
    EXPECT_EQ(raw.packets(false, std::string(DataPacket::identityPacketType)).size(),
              param.dial == Dial::weDial ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionOldPeerTest,
                         ::testing::Values(OldPeerCase{"PeerDialsNothingStored", Dial::peerDials, false},
                                           OldPeerCase{"WeDialNothingStored", Dial::weDial, false},
                                           OldPeerCase{"PeerDialsCertificateStored", Dial::peerDials, true},
                                           OldPeerCase{"WeDialCertificateStored", Dial::weDial, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionLinkTest, OldPeerLinkClosesInsteadOfTakingPaired) {
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 5}});
    ASSERT_TRUE(open(host, raw, Dial::peerDials));
    const auto& link = host.link();

    link->updatePairingStatus(PairingStatus::Unpaired);
    raw.sendPacket(marked("test.ping", "still-open"));
    ASSERT_TRUE(waitFor([&] { return raw.unpairCount() == 1; }));
    EXPECT_EQ(link->state(), Connection::State::Open);

    // Its device became paired over another link; this one cannot prove the certificate.
    link->updatePairingStatus(PairingStatus::Paired);
    ASSERT_TRUE(waitFor([&] { return host.events().has("state:Closed") && raw.sawEnd(); }));
    EXPECT_FALSE(host.events().has("pairing:Paired"));
    EXPECT_FALSE(host.config->deviceConfig(raw.id())->certificate());
}

TEST_F(ConnectionLinkTest, OldPeerAcceptingOurRequestLeavesTheLinkUnpaired) {
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 5}});
    ASSERT_TRUE(open(host, raw, Dial::peerDials));
    const auto& link = host.link();

    link->requestPairing();
    ASSERT_TRUE(waitFor([&] { return raw.count(std::string(PairPacket::type)) == 1; }));
    const auto request = raw.packets(false, std::string(PairPacket::type)).front();
    EXPECT_EQ(request.body["pair"], true);
    EXPECT_FALSE(request.body.contains("timestamp"));  // below version 8

    raw.sendPacket(PairPacket::pairPacket(std::nullopt));
    ASSERT_TRUE(waitFor([&] { return host.events().has("pairing:Unpaired") && raw.unpairCount() == 1; }));
    EXPECT_EQ(host.events().notices(), (std::vector<std::string>{"pairing:Requested", "pairing:Unpaired"}));
    EXPECT_EQ(link->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_EQ(link->state(), Connection::State::Open);
    auto record = host.config->deviceConfig(raw.id());
    EXPECT_FALSE(record->certificate());
    EXPECT_FALSE(record->isPaired());

    // Still untrusted: its packets are answered, not delivered.
    raw.sendPacket(marked("test.ping", "after"));
    ASSERT_TRUE(waitFor([&] { return raw.unpairCount() == 2; }));
    EXPECT_FALSE(host.events().has("read:test.ping"));
}

// ---- Packets while a request is pending are dropped; once Unpaired they are answered

struct PendingCase {
    const char* name;
    bool weRequest;  // else the peer requests
    std::vector<std::string> events;
};

class ConnectionPendingTest : public ConnectionLinkTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(ConnectionPendingTest, PacketsAreDroppedWhileARequestIsPending) {
    const auto& param = GetParam();
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 5}});
    ASSERT_TRUE(open(host, raw, Dial::peerDials));
    const auto& link = host.link();
    auto& events = host.events();

    if (param.weRequest) {
        link->requestPairing();
        ASSERT_TRUE(waitFor([&] { return raw.count(std::string(PairPacket::type)) == 1; }));
        EXPECT_EQ(link->pairingStatus(), PairingStatus::Requested);
    } else {
        raw.sendPacket(PairPacket::pairPacket(std::nullopt));
    }
    // A packet during the request, then the peer withdraws or refuses it.
    raw.sendPacket(marked("test.ping", "pending"));
    raw.sendPacket(PairPacket::unpairPacket());
    ASSERT_TRUE(waitFor([&] { return events.has("pairing:Unpaired"); }));
    EXPECT_EQ(events.notices(), param.events);

    // Whatever we would have answered to the pending packet was written before this marker.
    link->send(marked("test.marker", "after-pending"));
    ASSERT_TRUE(waitFor([&] { return raw.received("test.marker", "after-pending"); }));
    EXPECT_EQ(raw.unpairCount(), 0u);

    raw.sendPacket(marked("test.ping", "unpaired"));
    ASSERT_TRUE(waitFor([&] { return raw.unpairCount() == 1; }));
    EXPECT_FALSE(events.has("read:test.ping"));
}

INSTANTIATE_TEST_SUITE_P(
    Connection, ConnectionPendingTest,
    ::testing::Values(PendingCase{"Requested", true,
                                  {"pairing:Requested", "failed:DefaultPairingHandler.Error.declinedByPeer",
                                   "pairing:Unpaired"}},
                      PendingCase{"RequestedByPeer", false, {"request", "pairing:Unpaired"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A peer's pairing request as the protocol version shapes it

struct PairRequestCase {
    const char* name;
    int version;
    Json request;
    std::vector<std::string> notices;  // after the request, the same again and a withdrawal
};

class ConnectionPairRequestTest : public ConnectionLinkTest, public ::testing::WithParamInterface<PairRequestCase> {};

TEST_P(ConnectionPairRequestTest, RequestIsTakenWithTheCodeBothSidesCompute) {
    const auto& param = GetParam();
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", param.version}});
    ASSERT_TRUE(open(host, raw, Dial::peerDials));
    const auto link = host.link();
    auto& events = host.events();

    const DataPacket request(std::string(PairPacket::type), param.request);
    raw.sendPacket(request);
    ASSERT_TRUE(waitFor([&] { return !events.notices().empty(); }));
    if (events.notices().front() == "request") {
        EXPECT_EQ(link->pairingStatus(), PairingStatus::RequestedByPeer);
        std::optional<std::int64_t> timestamp;
        if (param.request.contains("timestamp")) timestamp = param.request["timestamp"].get<std::int64_t>();
        ASSERT_TRUE(link->verificationCode());
        EXPECT_EQ(link->verificationCode(),
                  CertificateUtils::pairVerificationCode(raw.certificate(), host.certificate(), timestamp));
    } else {
        EXPECT_EQ(link->pairingStatus(), PairingStatus::Unpaired);
    }

    // A repeated request changes nothing; the withdrawal ends it.
    raw.sendPacket(DataPacket(std::string(PairPacket::type), param.request));
    raw.sendPacket(PairPacket::unpairPacket());
    ASSERT_TRUE(waitFor([&] { return events.has("pairing:Unpaired"); }));
    EXPECT_EQ(events.notices(), param.notices);
    EXPECT_EQ(raw.unpairCount(), 0u);  // nothing to answer to a request or its withdrawal
}

INSTANTIATE_TEST_SUITE_P(
    Connection, ConnectionPairRequestTest,
    ::testing::Values(
        PairRequestCase{"Version7WithoutTimestamp", 7, Json{{"pair", true}}, {"request", "pairing:Unpaired"}},
        PairRequestCase{"Version8WithTimestamp", 8, Json{{"pair", true}, {"timestamp", 1700000000}},
                        {"request", "pairing:Unpaired"}},
        PairRequestCase{"Version8WithoutTimestamp", 8, Json{{"pair", true}},
                        {"failed:PairingError.invalidTimestamp", "failed:PairingError.invalidTimestamp",
                         "pairing:Unpaired"}},
        PairRequestCase{"WithoutPairFlag", 8, Json{{"timestamp", 1700000000}},
                        {"failed:PairingError.invalidPairFlag", "failed:PairingError.invalidPairFlag",
                         "pairing:Unpaired"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Send queue and completions

TEST_F(ConnectionLinkTest, SendCompletesBeforeTheDelegateHearsAndInOrder) {
    Host& first = makeHost();
    Host& second = makeHost();
    storePeer(*first.config, second.id(), second.certificate());
    storePeer(*second.config, first.id(), first.certificate());
    ASSERT_TRUE(link(second, first));
    auto& events = first.events();

    DataPacket one("test.one", Json::object());
    DataPacket two("test.two", Json::object());
    EXPECT_TRUE(first.link()->send(one, [&](bool sent, bool payload) {
        events.events.push_back("completion:" + std::to_string(sent) + ":" + std::to_string(payload));
    }));
    EXPECT_TRUE(first.link()->send(two, nullptr));  // no completion: the delegate still hears
    ASSERT_TRUE(waitFor([&] { return events.has("sent:test.two:0"); }));
    EXPECT_EQ(events.events, (std::vector<std::string>{"completion:1:0", "sent:test.one:0", "sent:test.two:0"}));
    ASSERT_TRUE(waitFor([&] { return second.events().received.size() == 2; }));
    EXPECT_EQ(second.events().received[0].id, one.id);
    EXPECT_EQ(second.events().received[1].id, two.id);
}

TEST_F(ConnectionLinkTest, SendWithoutChannelFailsOnTheMainQueueAndTellsNoDelegate) {
    Host& host = makeHost();
    auto link = Connection::createTransportless(loopback(1716), host.config, group);
    ASSERT_TRUE(link);
    auto recorder = std::make_shared<RecordingDelegate>();
    link->setDelegate(recorder);

    std::vector<std::pair<bool, bool>> results;
    EXPECT_TRUE(link->send(DataPacket("test.one", Json::object()),
                           [&](bool sent, bool payload) { results.emplace_back(sent, payload); }));
    EXPECT_TRUE(link->send(DataPacket("test.two", Json::object())));
    EXPECT_TRUE(results.empty());  // never from inside send()
    main->runPending();
    EXPECT_EQ(results, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_TRUE(link->reclaimUnsentPackets().empty());
}

TEST_F(ConnectionLinkTest, UnsentPacketsAreTakenBackInOrderAfterThePeerCloses) {
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 5}});
    ASSERT_TRUE(open(host, raw, Dial::peerDials));
    const auto& link = host.link();
    raw.close();
    ASSERT_TRUE(waitFor([&] { return host.events().has("state:Closed"); }));

    std::vector<std::int64_t> ids;
    int completions = 0;
    for (int i = 0; i < 3; ++i) {
        DataPacket packet("test.late", Json{{"seq", i}});
        ids.push_back(packet.id);
        link->send(packet, [&](bool, bool) { ++completions; });
    }
    // Each write fails on the closed stream; the records wait to be taken back.
    ASSERT_TRUE(waitFor([&] { return loggedCount("Failed to write packet") >= 3; }));
    auto unsent = link->reclaimUnsentPackets();
    ASSERT_EQ(unsent.size(), 3u);
    for (std::size_t i = 0; i < unsent.size(); ++i) {
        EXPECT_EQ(unsent[i].data.id, ids[i]);
        EXPECT_TRUE(unsent[i].completionHandler);
    }
    EXPECT_TRUE(link->reclaimUnsentPackets().empty());
    main->runPending();
    EXPECT_EQ(completions, 0);  // handed back, not called
    EXPECT_EQ(host.events().count("sent:test.late:0"), 0u);
}

TEST_F(ConnectionLinkTest, WrittenPacketsCompleteAndTheRestAreTakenBackWhenThePeerResets) {
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 5}});
    ASSERT_TRUE(open(host, raw, Dial::peerDials));
    const auto& link = host.link();
    raw.stopReading();
    // This is about what is taken back, not about the bound on what a link keeps unsent.
    Connection::limits().maxUnsentBytesUnpaired = Connection::limits().maxUnsentBytesPaired;

    // Far more than the socket buffers hold while the peer reads nothing.
    const std::string blob(1024 * 1024, 'x');
    std::vector<std::int64_t> ids;
    std::map<std::int64_t, std::vector<std::pair<bool, bool>>> completions;
    for (int i = 0; i < 24; ++i) {
        DataPacket packet("test.bulk", Json{{"seq", i}, {"blob", blob}});
        ids.push_back(packet.id);
        link->send(packet, [&completions, id = packet.id](bool sent, bool payload) {
            completions[id].emplace_back(sent, payload);
        });
    }
    raw.close();
    ASSERT_TRUE(waitFor([&] { return host.events().has("state:Closed"); }));
    auto unsent = link->reclaimUnsentPackets();
    main->runPending();

    ASSERT_FALSE(unsent.empty());
    const std::size_t written = ids.size() - unsent.size();
    for (std::size_t i = 0; i < written; ++i) {
        EXPECT_EQ(completions[ids[i]], (std::vector<std::pair<bool, bool>>{{true, false}})) << i;
    }
    for (std::size_t i = 0; i < unsent.size(); ++i) {
        EXPECT_EQ(unsent[i].data.id, ids[written + i]) << i;
        EXPECT_TRUE(completions[ids[written + i]].empty()) << i;
    }
    EXPECT_EQ(host.events().count("sent:test.bulk:0"), written);
}

// A peer with a certificate of its own making, never paired, sends small packets and reads
// nothing: each is answered with {"pair": false}, which backs up behind the full socket
// buffers. The link keeps no more unsent than its bound, closes, and the host still links.
TEST_F(ConnectionLinkTest, PeerThatNeverReadsItsAnswersIsClosedAtTheUnsentBound) {
    constexpr std::size_t bound = 64 * 1024;  // the default is larger; the socket buffers come first either way
    Connection::limits().maxUnsentBytesUnpaired = bound;
    Host& host = makeHost();
    RawPeer hostile(Json{{"protocolVersion", 8}});
    ASSERT_TRUE(open(host, hostile, Dial::peerDials));
    const auto& link = host.link();
    hostile.stopReading();

    std::string batch;
    for (int i = 0; i < 500; ++i) batch += DataPacket("test.flood", Json::object()).serialize().value();
    std::size_t peak = 0;
    int batches = 0;
    // One batch each time the main queue has answered what came before; many times what the
    // socket buffers and the bound hold together.
    ASSERT_TRUE(waitFor([&] {
        peak = std::max(peak, link->unsentBytes());
        if (host.events().has("state:Closed")) return true;
        if (batches < 2000) {
            hostile.sendBytes(batch);
            ++batches;
        }
        return false;
    }));
    EXPECT_LE(peak, bound);
    EXPECT_LE(link->unsentBytes(), bound);
    EXPECT_TRUE(logged({"unsent bytes", "passes its bound of 65536 - closing", hostile.id()}));

    // Nothing of the closed link holds the host back from the next peer.
    RawPeer honest(Json{{"protocolVersion", 8}});
    EXPECT_TRUE(open(host, honest, Dial::peerDials));
}

// A peer's name with a line break and a terminal escape in it: every log line about its link
// stays one line, with the name escaped.
TEST_F(ConnectionLinkTest, AHostileNameReachesTheLogEscaped) {
    Host& host = makeHost();
    RawPeer hostile(Json{{"protocolVersion", 8}, {"deviceName", "Ann\nERROR forged\x1b[2J"}});
    ASSERT_TRUE(open(host, hostile, Dial::peerDials));
    // Logged on the link's loop just after it reports Open to the main queue.
    EXPECT_TRUE(waitFor([&] { return logged({"Ann\\nERROR forged\\x1b[2J", "is now Open"}); }));
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find_first_of("\n\x1b"), std::string::npos) << record.message;
    }
}

struct ReleaseCase {
    const char* name;
    bool open;  // released while Open right after sending, else after its connect was refused
};

class ConnectionReleaseTest : public ConnectionLinkTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ConnectionReleaseTest, PendingSendsOfAReleasedLinkCompleteExactlyOnce) {
    Host& host = makeHost();
    std::shared_ptr<Connection> connection;
    if (GetParam().open) {
        Host& peer = makeHost();
        ASSERT_TRUE(link(peer, host));
        connection = host.link();
    } else {
        std::uint16_t refused = 0;
        {
            asio::io_context io;
            asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            refused = acceptor.local_endpoint().port();
        }
        connection = host.setup->connect(
            loopback(refused), DataPacket::identityPacket(Json{{"deviceId", "refusing_peer"}}, *host.config));
        ASSERT_TRUE(connection);
    }

    std::map<std::int64_t, std::vector<std::pair<bool, bool>>> completions;
    for (int i = 0; i < 3; ++i) {
        DataPacket packet("test.pending", Json{{"seq", i}});
        connection->send(packet, [&completions, id = packet.id](bool sent, bool payload) {
            completions[id].emplace_back(sent, payload);
        });
    }
    if (!GetParam().open) {
        ASSERT_TRUE(waitFor([&] { return host.closedBeforeOpen.size() == 1; }));
        EXPECT_TRUE(completions.empty());  // nothing was written
    }
    std::weak_ptr<Connection> weak = connection;
    connection.reset();
    host.opened.clear();
    ASSERT_TRUE(waitFor([&] { return weak.expired() && completions.size() == 3; }));
    main->runUntil([] { return false; }, 100ms);  // room for a second report, which must not come
    for (const auto& [id, results] : completions) {
        ASSERT_EQ(results.size(), 1u) << id;
        if (!GetParam().open) {
            EXPECT_EQ(results[0], std::make_pair(false, false));
        }
        EXPECT_FALSE(results[0].second);
    }
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionReleaseTest,
                         ::testing::Values(ReleaseCase{"AfterRefusedConnect", false},
                                           ReleaseCase{"RightAfterSendingWhileOpen", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Half-close: what was queued goes out before the peer sees the end

TEST_F(ConnectionLinkTest, HalfCloseOverTlsDeliversEverythingBeforeTheEnd) {
    Host& first = makeHost();
    Host& second = makeHost();
    storePeer(*first.config, second.id(), second.certificate());
    storePeer(*second.config, first.id(), first.certificate());
    ASSERT_TRUE(link(second, first));

    constexpr int count = 30;
    int completed = 0;
    for (int i = 0; i < count; ++i) {
        const std::string pad(static_cast<std::size_t>(i) * 7 * 1024, 'p');
        first.link()->send(DataPacket("test.seq", Json{{"seq", i}, {"pad", pad}}), [&](bool sent, bool) {
            if (sent) ++completed;
        });
    }
    first.link()->closeAfterWriting();

    auto& received = second.events();
    ASSERT_TRUE(waitFor([&] { return received.has("state:Closed"); }));
    ASSERT_EQ(received.received.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(received.received[i].body["seq"], i);
    EXPECT_EQ(received.events.back(), "state:Closed");
    ASSERT_TRUE(waitFor([&] { return first.events().has("state:Closed"); }));
    EXPECT_EQ(completed, count);
}

TEST_F(ConnectionLinkTest, HalfClosePlainFlushesAndKeepsReading) {
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 5}});
    ASSERT_TRUE(open(host, raw, Dial::peerDials));
    const auto& link = host.link();
    // Some 3 MiB go out at once to a link that is not paired; this is about the half-close.
    Connection::limits().maxUnsentBytesUnpaired = Connection::limits().maxUnsentBytesPaired;

    constexpr int count = 30;
    for (int i = 0; i < count; ++i) {
        link->send(DataPacket("test.seq", Json{{"seq", i}, {"pad", std::string(static_cast<std::size_t>(i) * 7 * 1024, 'p')}}));
    }
    link->closeAfterWriting();
    ASSERT_TRUE(waitFor([&] { return raw.sawEnd(); }));
    const auto packets = raw.packets(false, "test.seq");
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(packets[i].body["seq"], i);
    // Only the sending direction is shut; the link ends when the peer closes.
    EXPECT_EQ(link->state(), Connection::State::Open);
    raw.close();
    ASSERT_TRUE(waitFor([&] { return host.events().has("state:Closed"); }));
}

// ---- What waits for the main queue

// A paired peer that sends faster than the main queue handles its packets: the link stops
// reading once what waits passes the bound (the rest waits in the socket and in the peer),
// and reads on as the queue catches up; every packet arrives, in order.
TEST_F(ConnectionLinkTest, AFloodWaitsInTheSocketWhileTheMainQueueHoldsTooMuchOfIt) {
    Connection::limits().maxUnhandledBytes = 256 * 1024;
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 8}});
    storePeer(*host.config, raw.id(), raw.certificate());
    ASSERT_TRUE(open(host, raw, Dial::peerDials));
    ASSERT_EQ(host.link()->pairingStatus(), PairingStatus::Paired);
    const auto& link = host.link();

    constexpr int count = 20000;
    std::string flood;
    for (int i = 0; i < count; ++i) flood += DataPacket("kdeconnect.ping", Json{{"n", i}}).serialize().value();
    raw.sendBytes(flood);
    // The main queue is not run meanwhile.
    ASSERT_TRUE(testing::waitWithoutMainQueue([&] { return link->readingPaused(); }));
    // Past the bound by one read at most: 64 KiB of the shortest lines, each costing its packet.
    const std::size_t shortest = DataPacket("kdeconnect.ping", Json{{"n", 0}}).serialize().value().size();
    const std::size_t oneRead = (64 * 1024 / shortest + 1) * (Connection::receivedPacketCost + shortest);
    EXPECT_LE(link->unhandledBytes(), Connection::limits().maxUnhandledBytes + oneRead);
    EXPECT_LT(main->queuedCount(), static_cast<std::size_t>(count) / 4);

    ASSERT_TRUE(waitFor([&] { return host.events().received.size() == static_cast<std::size_t>(count); }));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(host.events().received[static_cast<std::size_t>(i)].body.value("n", -1), i);
    }
    EXPECT_EQ(link->unhandledBytes(), 0u);
    // The link's loop resumes reading after the last one is handled.
    EXPECT_TRUE(testing::waitWithoutMainQueue([&] { return !link->readingPaused(); }));
    EXPECT_EQ(link->state(), Connection::State::Open);
}

// ---- The line bound

struct LineBoundCase {
    const char* name;
    bool afterOpen;      // a packet line once Open; else raw bytes before any identity
    bool paired;         // once Open: a peer whose certificate is stored, over TLS
    std::size_t length;  // of the line, without its newline
    bool newline;
    bool closes;
};

class ConnectionLineBoundTest : public ConnectionLinkTest, public ::testing::WithParamInterface<LineBoundCase> {};

TEST_P(ConnectionLineBoundTest, LongLinesCloseTheLink) {
    const auto& param = GetParam();
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", param.paired ? 8 : 5}});
    if (param.paired) storePeer(*host.config, raw.id(), raw.certificate());
    std::string bytes;
    if (param.afterOpen) {
        ASSERT_TRUE(open(host, raw, Dial::peerDials));
        ASSERT_EQ(host.link()->pairingStatus(), param.paired ? PairingStatus::Paired : PairingStatus::Unpaired);
        DataPacket packet("test.big", Json{{"pad", ""}});
        const auto overhead = packet.serialize().value().size() - 1;
        packet.body["pad"] = std::string(param.length - overhead, 'p');
        bytes = packet.serialize().value();
        ASSERT_EQ(bytes.size(), param.length + 1);
    } else {
        auto port = host.setup->listen();
        ASSERT_TRUE(port);
        raw.connect(*port);
        bytes = std::string(param.length, 'x') + (param.newline ? "\n" : "");
    }
    raw.sendBytes(bytes);

    if (param.closes) {
        ASSERT_TRUE(waitFor([&] {
            return raw.sawEnd() && (param.afterOpen ? host.events().has("state:Closed") : !host.closedBeforeOpen.empty());
        }));
        EXPECT_TRUE(logged({"received line is longer than the link allows"}));
        return;
    }
    if (param.afterOpen && param.paired) {
        ASSERT_TRUE(waitFor([&] { return host.events().has("read:test.big"); }));  // delivered
        EXPECT_EQ(host.link()->state(), Connection::State::Open);
    } else if (param.afterOpen) {
        ASSERT_TRUE(waitFor([&] { return raw.unpairCount() == 1; }));  // read and answered
        EXPECT_EQ(host.link()->state(), Connection::State::Open);
    } else {
        // The line reached the parser; the link lives on and still takes the identity.
        ASSERT_TRUE(waitFor([&] { return loggedCount("Could not deserialize received data packet") == 1; }));
        raw.sendPacket(raw.identityPacket());
        ASSERT_TRUE(waitFor([&] { return host.opened.size() == 1; }));
    }
    EXPECT_FALSE(raw.sawEnd());
    EXPECT_FALSE(logged({"longer than the link allows"}));
}

// Until the peer is paired its lines are as short as its identity and pair packets need.
INSTANTIATE_TEST_SUITE_P(
    Connection, ConnectionLineBoundTest,
    ::testing::Values(LineBoundCase{"BeforeIdentity9KiBWithoutNewline", false, false, 9 * 1024, false, true},
                      LineBoundCase{"BeforeIdentityAtTheBound", false, false, 8 * 1024, true, false},
                      LineBoundCase{"BeforeIdentityOneOverTheBound", false, false, 8 * 1024 + 1, true, true},
                      LineBoundCase{"OpenUnpairedAtTheBound", true, false, 8 * 1024, true, false},
                      LineBoundCase{"OpenUnpairedOneOverTheBound", true, false, 8 * 1024 + 1, true, true},
                      LineBoundCase{"OpenPairedOneMiB", true, true, 1024 * 1024, true, false},
                      LineBoundCase{"OpenPairedAtTheBound", true, true, 16 * 1024 * 1024, true, false},
                      LineBoundCase{"OpenPaired17MiB", true, true, 17 * 1024 * 1024, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

class ConnectionOpeningLineTest : public ConnectionLinkTest, public ::testing::WithParamInterface<Dial> {};

// A paired peer is Open as soon as our identity reaches it and may send a long packet at once;
// that packet can arrive in the same read as the identity that opens our side.
TEST_P(ConnectionOpeningLineTest, TheLongerBoundHoldsFromTheLineThatOpensTheLink) {
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 8}});
    storePeer(*host.config, raw.id(), raw.certificate());
    connect(host, raw, GetParam());
    ASSERT_TRUE(waitFor([&] { return raw.handshakeDone(); })) << raw.tlsError();
    DataPacket big("test.big", Json{{"pad", std::string(1024 * 1024, 'p')}});
    raw.sendBytes(raw.identityPacket().serialize().value() + big.serialize().value());

    ASSERT_TRUE(waitFor([&] { return (!host.opened.empty() && host.events().has("read:test.big")) || raw.sawEnd(); }));
    ASSERT_EQ(host.opened.size(), 1u);
    EXPECT_TRUE(host.events().has("read:test.big"));
    EXPECT_EQ(host.link()->state(), Connection::State::Open);
    EXPECT_FALSE(logged({"longer than the link allows"}));
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionOpeningLineTest, ::testing::Values(Dial::peerDials, Dial::weDial),
                         [](const auto& info) { return std::string(toString(info.param)); });

TEST_F(ConnectionLinkTest, BytesHeldBeforeTlsAreBounded) {
    Connection::limits().openDeadline = 120s;  // so that only the bound can close the link
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 8}});
    auto link = host.setup->connect(loopback(raw.listen()), raw.identityPacket());
    ASSERT_TRUE(link);
    // The main queue does not run, so our TLS stage never comes and the link keeps what it
    // reads; a peer flooding meanwhile must not make it keep everything.
    raw.sendBytes(std::string(1024 * 1024, 'x'));
    EXPECT_TRUE(testing::waitWithoutMainQueue([&] { return link->state() == Connection::State::Closed; }, wait));
}

// ---- The Open deadline

enum class Silence { peerDialsAndSaysNothing, peerNeverStartsTls, peerSkipsItsSecondIdentity };

class ConnectionOpenDeadlineTest : public ConnectionLinkTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(ConnectionOpenDeadlineTest, LinkNotOpenInTimeIsClosed) {
    Host& host = makeHost();
    RawPeer raw(Json{{"protocolVersion", 8}});
    Connection::limits().openDeadline = 1s;
    switch (GetParam()) {
        case Silence::peerDialsAndSaysNothing: {
            auto port = host.setup->listen();
            ASSERT_TRUE(port);
            raw.connect(*port);
            break;
        }
        case Silence::peerNeverStartsTls:
            ASSERT_TRUE(host.setup->connect(loopback(raw.listen()), raw.identityPacket()));
            break;
        case Silence::peerSkipsItsSecondIdentity:
            connect(host, raw, Dial::weDial);
            break;
    }
    ASSERT_TRUE(waitFor([&] { return host.closedBeforeOpen.size() == 1 && raw.sawEnd(); }));
    EXPECT_TRUE(host.opened.empty());
    EXPECT_TRUE(logged({"did not open within"}));
}

INSTANTIATE_TEST_SUITE_P(Connection, ConnectionOpenDeadlineTest,
                         ::testing::Values(Silence::peerDialsAndSaysNothing, Silence::peerNeverStartsTls,
                                           Silence::peerSkipsItsSecondIdentity),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Silence::peerDialsAndSaysNothing: return std::string("PeerDialsAndSaysNothing");
                                 case Silence::peerNeverStartsTls: return std::string("PeerNeverStartsTls");
                                 case Silence::peerSkipsItsSecondIdentity: return std::string("PeerSkipsItsSecondIdentity");
                             }
                             return std::string();
                         });

// An outgoing link with nothing it can dial has no stream for the deadline to watch: it must
// end at once, or its transport would count it as being set up for ever.
TEST_F(ConnectionLinkTest, OutgoingLinkWithoutAnAddressToDialClosesAtOnce) {
    Host& host = makeHost();
    auto link = host.setup->connect(SocketAddress(),
                                    DataPacket::identityPacket(Json{{"deviceId", "nowhere_peer"}}, *host.config));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->state(), Connection::State::Closed);
    ASSERT_TRUE(waitFor([&] { return host.closedBeforeOpen.size() == 1; }));
    EXPECT_EQ(host.setup->pendingCount(), 0u);
    EXPECT_TRUE(link->reclaimUnsentPackets().empty());
    EXPECT_TRUE(logged({"Unsupported address type"}));
}

// ---- The two process-wide notifications

TEST_F(ConnectionLinkTest, KeepAliveGoesOnlyToOpenLinksAndCapacityToEachOpenLink) {
    Host& host = makeHost();
    RawPeer plain(Json{{"protocolVersion", 5}});
    RawPeer secured(Json{{"protocolVersion", 8}});
    ASSERT_TRUE(open(host, plain, Dial::peerDials));
    auto plainLink = host.link();
    auto& plainEvents = host.events();

    // A link that finished its part of initialisation and waits for the peer's second identity.
    auto waiting = connect(host, secured, Dial::weDial);
    ASSERT_TRUE(waitFor([&] { return secured.packets(true).size() == 1; })) << secured.tlsError();
    EXPECT_EQ(waiting->state(), Connection::State::Initializing);

    auto& center = NotificationCenter::defaultCenter();
    const std::string keepAlive = Connection::keepAlivePacketType;
    center.post(ConnectionProvider::networkBecameReachableNotification);
    plainLink->send(marked("test.marker", "one"));
    waiting->send(marked("test.marker", "one"));
    ASSERT_TRUE(waitFor([&] { return plain.received("test.marker", "one") && secured.received("test.marker", "one"); }));
    EXPECT_EQ(plain.count(keepAlive), 1u);
    EXPECT_EQ(secured.count(keepAlive), 0u);
    EXPECT_TRUE(plain.packets(false, keepAlive).front().body.empty());

    center.post(PayloadPortRegistry::portReleaseNotification);
    main->runPending();
    EXPECT_EQ(plainEvents.count("capacity"), 1u);

    secured.sendPacket(secured.identityPacket());
    ASSERT_TRUE(waitFor([&] { return host.opened.size() == 2; }));
    auto& securedEvents = host.events();

    center.post(ConnectionProvider::networkBecameReachableNotification);
    plainLink->send(marked("test.marker", "two"));
    waiting->send(marked("test.marker", "two"));
    ASSERT_TRUE(waitFor([&] { return plain.received("test.marker", "two") && secured.received("test.marker", "two"); }));
    EXPECT_EQ(plain.count(keepAlive), 2u);
    EXPECT_EQ(secured.count(keepAlive), 1u);

    center.post(PayloadPortRegistry::portReleaseNotification);
    main->runPending();
    EXPECT_EQ(plainEvents.count("capacity"), 2u);
    EXPECT_EQ(securedEvents.count("capacity"), 1u);
}

}  // namespace
}  // namespace orbilane
