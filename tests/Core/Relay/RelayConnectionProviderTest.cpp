// The relay provider against a real relay on loopback (the test relay, or a scripted one that
// answers by hand): registration and pings, the control connection's failures and back-off,
// dialling and accepting between two hosts, the pairing proof and the identity that must
// follow it, the relay policy on live links, switching the relay off, restart and stop.

#include "Core/Relay/RelayConnectionProvider.h"

#include "Core/Relay/RelayPolicy.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "Core/Relay/RelayTestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::RawPeer;
using testing::RelayEvents;
using testing::RelayHost;
using testing::TestRelay;

constexpr std::chrono::milliseconds wait = 30s;  // generous: RSA keys come slowly on a loaded machine

// A relay that answers by hand: it serves one connection at a time, records every line of it,
// answers the first line with `reply` (nothing when empty) and other lines not at all, and
// keeps the connection until the host closes it.
class ScriptedRelay {
public:
    explicit ScriptedRelay(std::vector<std::string> replies) : replies_(std::move(replies)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 64);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedRelay() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    // The lines of each connection so far.
    std::vector<std::vector<std::string>> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    std::size_t connectionCount() const { return connections().size(); }

private:
    void serve() {
        while (!stopping_) {
            pollfd wanted{listener_, POLLIN, 0};
            if (::poll(&wanted, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::size_t index;
            {
                std::lock_guard lock(mutex_);
                connections_.emplace_back();
                index = connections_.size() - 1;
            }
            std::string buffer;
            bool answered = false;
            while (!stopping_) {
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, 20) <= 0) continue;
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(n));
                for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                    {
                        std::lock_guard lock(mutex_);
                        connections_[index].push_back(buffer.substr(0, end));
                    }
                    buffer.erase(0, end + 1);
                    if (!answered) {
                        answered = true;
                        for (const auto& reply : replies_) {
                            const std::string line = reply + "\n";
                            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                        }
                    }
                }
            }
            ::close(fd);
        }
    }

    const std::vector<std::string> replies_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> connections_;
};

class RelayConnectionProviderTest : public ::testing::Test {
protected:
    testing::LogCapture logs;
    testing::ScopedLimits limitsGuard;
    std::shared_ptr<testing::ManualMainQueue> main = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scope{main};
    RelayEvents events;
    std::unique_ptr<TestRelay> relay = std::make_unique<TestRelay>(testing::relayOptions(events));
    std::vector<std::unique_ptr<RelayHost>> hosts;

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& record : logs.records()) {
                if (record.category == Logger::network().category()) std::fprintf(stderr, "  | %s\n", record.message.c_str());
            }
            for (const auto& line : events.all()) std::fprintf(stderr, "  relay: %s\n", line.dump().c_str());
        }
        for (auto& host : hosts) host->shutDown();
        main->runUntil([] { return false; }, 50ms);
    }

    RelayHost& makeHost(const std::string& endpoint = {}, RelayTiming timing = testing::fastRelayTiming(),
                        bool enabled = true) {
        hosts.push_back(std::make_unique<RelayHost>(endpoint.empty() ? relay->endpoint() : endpoint,
                                                    std::move(timing), enabled));
        return *hosts.back();
    }

    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = wait) {
        return main->runUntil(predicate, timeout);
    }
    void runFor(std::chrono::milliseconds duration) {
        main->runUntil([] { return false; }, duration);
    }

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

    // Two paired hosts, started; the one with the lower id first (it dials).
    std::pair<RelayHost*, RelayHost*> pairedHosts(RelayTiming timing = testing::fastRelayTiming()) {
        RelayHost& a = makeHost({}, timing);
        RelayHost& b = makeHost({}, timing);
        testing::pairHosts(a, b);
        RelayHost* lower = a.id() < b.id() ? &a : &b;
        RelayHost* higher = lower == &a ? &b : &a;
        lower->provider->start();
        higher->provider->start();
        return {lower, higher};
    }

    // Two paired hosts with an Open relay link each.
    std::pair<RelayHost*, RelayHost*> linkedHosts(RelayTiming timing = testing::fastRelayTiming()) {
        auto [lower, higher] = pairedHosts(std::move(timing));
        EXPECT_TRUE(waitFor([&] {
            return lower->devices->openLink(higher->id()) && higher->devices->openLink(lower->id());
        }));
        return {lower, higher};
    }
};

// ---- Registration and the control connection

TEST_F(RelayConnectionProviderTest, RegistersUnderItsDeviceIdAndStaysRegisteredOnPings) {
    auto timing = testing::fastRelayTiming();
    timing.controlReceiveTimeout = 2s;  // only the relay's pongs keep the read from timing out
    timing.pingInterval = 50ms;
    RelayHost& host = makeHost({}, timing);
    EXPECT_FALSE(host.provider->isOnline());
    host.provider->start();
    ASSERT_TRUE(waitFor([&] { return host.provider->isOnline(); }));
    EXPECT_TRUE(waitFor([&] { return relay->registeredIds() == std::set<std::string>{host.id()}; }));
    EXPECT_TRUE(waitFor([&] { return logged({"Registered with relay " + relay->endpoint()}); }));

    runFor(4s);
    EXPECT_TRUE(host.provider->isOnline());
    EXPECT_EQ(events.count("registered", {{"deviceId", host.id()}}), 1u);
    EXPECT_FALSE(logged({"Relay control:"}));
}

TEST_F(RelayConnectionProviderTest, StaysOffAndSilentUntilTheRelayIsSwitchedOn) {
    RelayHost& host = makeHost({}, testing::fastRelayTiming(), /*enabled=*/false);
    host.provider->start();
    runFor(300ms);
    EXPECT_FALSE(host.provider->isOnline());
    EXPECT_EQ(relay->connectionCount(), 0u);
    EXPECT_EQ(host.devices->candidateRequests, 0u);

    host.settings().set(RelayConnectionProvider::enabledKey, true);
    ASSERT_TRUE(waitFor([&] { return host.provider->isOnline(); }));
}

struct ControlFailureCase {
    const char* name;
    std::vector<std::string> replies;  // the relay's answer to "register"
    std::string logged;                // after "Relay control: "
    bool registers = false;            // the relay accepts the registration first
};

void PrintTo(const ControlFailureCase& c, std::ostream* out) { *out << c.name; }

class RelayControlFailureTest : public RelayConnectionProviderTest,
                                public ::testing::WithParamInterface<ControlFailureCase> {};

TEST_P(RelayControlFailureTest, EndsTheConnectionLogsTheErrorAndConnectsAgain) {
    ScriptedRelay scripted(GetParam().replies);
    auto timing = testing::fastRelayTiming();
    timing.controlReceiveTimeout = 300ms;
    RelayHost& host = makeHost(scripted.endpoint(), timing);
    host.provider->start();
    ASSERT_TRUE(waitFor([&] { return logged({"Relay control: " + GetParam().logged}); }));
    // The host keeps connecting again, and its newest connection may not have sent its first
    // line yet: look at a moment when every connection so far has.
    std::vector<std::vector<std::string>> connections;
    ASSERT_TRUE(waitFor([&] {
        connections = scripted.connections();
        return connections.size() >= 2 &&
               std::none_of(connections.begin(), connections.end(), [](const auto& lines) { return lines.empty(); });
    }));
    if (!GetParam().registers) {
        EXPECT_FALSE(host.provider->isOnline());
    }
    for (const auto& lines : connections) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), Json({{"cmd", "register"}, {"deviceId", host.id()}}).dump());
    }
}

INSTANTIATE_TEST_SUITE_P(
    RelayConnectionProvider, RelayControlFailureTest,
    ::testing::Values(
        ControlFailureCase{"ErrorWithReason", {R"({"cmd":"error","reason":"banned here"})"},
                           "relay refused registration: banned here"},
        ControlFailureCase{"ErrorWithoutReason", {R"({"cmd":"error"})"}, "relay refused registration: ?"},
        ControlFailureCase{"ErrorAfterRegistration", {R"({"cmd":"registered"})", R"({"cmd":"error","reason":7})"},
                           "relay refused registration: ?", true},
        ControlFailureCase{"NotAnObject", {"[1,2]"}, "bad relay reply"},
        ControlFailureCase{"OversizedLine", {std::string(9000, 'x')}, "oversized relay reply"},
        // Registered, but nobody answers the pings: the receive time-out ends it.
        ControlFailureCase{"NoPongs", {R"({"cmd":"registered"})"}, "relay connection closed", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayConnectionProviderTest, PingsGoOnlyToTheirOwnConnectionAcrossManyRestarts) {
    ScriptedRelay scripted({R"({"cmd":"registered"})", R"({"cmd":"pong"})"});
    auto timing = testing::fastRelayTiming();
    timing.pingInterval = 1ms;
    timing.initialBackoff = 1ms;
    timing.maxBackoff = 2ms;
    RelayHost& host = makeHost(scripted.endpoint(), timing);
    host.provider->start();
    for (std::size_t round = 1; round <= 25; ++round) {
        ASSERT_TRUE(waitFor([&] { return host.provider->isOnline() && scripted.connectionCount() >= round; }));
        host.provider->restart();
        EXPECT_FALSE(host.provider->isOnline());
    }
    ASSERT_TRUE(waitFor([&] { return host.provider->isOnline(); }));
    std::size_t pings = 0;
    for (const auto& lines : scripted.connections()) {
        // A ping thread of an earlier connection never writes into a later one.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(Json::parse(lines.front()).value("cmd", ""), "register");
        for (const auto& line : lines) pings += Json::parse(line).value("cmd", "") == "ping";
    }
    EXPECT_GT(pings, 0u);
}

TEST_F(RelayConnectionProviderTest, BackOffDoublesToItsCapAndStartsAgainAfterARegistration) {
    std::uint16_t port = 0;
    {
        TestRelay reserved(testing::relayOptions(events));
        port = reserved.port();
    }
    // Shared with the control thread, which may still report a pause after this body ends.
    struct Pauses {
        std::mutex mutex;
        std::vector<long long> values;
    };
    auto recorded = std::make_shared<Pauses>();
    auto& mutex = recorded->mutex;
    auto& pauses = recorded->values;
    auto timing = testing::fastRelayTiming();
    timing.initialBackoff = 3ms;  // the real series in milliseconds: 3, 6, 12, 24, 48, 60, 60 s
    timing.maxBackoff = 60ms;
    timing.backoffObserver = [recorded](std::chrono::milliseconds pause) {
        std::lock_guard lock(recorded->mutex);
        recorded->values.push_back(pause.count());
    };
    const auto pauseCount = [recorded] {
        std::lock_guard lock(recorded->mutex);
        return recorded->values.size();
    };
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    RelayHost& host = makeHost(endpoint, timing);
    host.provider->start();
    ASSERT_TRUE(waitFor([&] { return pauseCount() >= 8; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::vector<long long>(pauses.begin(), pauses.begin() + 8),
                  (std::vector<long long>{3, 6, 12, 24, 48, 60, 60, 60}));
    }
    EXPECT_TRUE(logged({"Relay control: cannot connect to " + endpoint}));

    auto options = testing::relayOptions(events);
    options.port = port;
    auto revived = std::make_unique<TestRelay>(options);
    ASSERT_TRUE(waitFor([&] { return host.provider->isOnline(); }));
    const std::size_t before = pauseCount();
    revived.reset();
    ASSERT_TRUE(waitFor([&] { return pauseCount() > before; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(pauses[before], 3);
    EXPECT_FALSE(host.provider->isOnline());
}

TEST_F(RelayConnectionProviderTest, RestartEndsRegistrationAtOnceAndTheHostRegistersAgain) {
    RelayHost& host = makeHost();
    host.provider->start();
    ASSERT_TRUE(waitFor([&] { return host.provider->isOnline(); }));
    host.provider->restart();
    EXPECT_FALSE(host.provider->isOnline());
    ASSERT_TRUE(waitFor([&] { return events.count("registered", {{"deviceId", host.id()}}) == 2; }));
    ASSERT_TRUE(waitFor([&] { return host.provider->isOnline(); }));
}

TEST_F(RelayConnectionProviderTest, StopEndsEveryThreadWhileTheyWaitOnASilentRelay) {
    ScriptedRelay silent({});
    auto timing = testing::fastRelayTiming();
    timing.controlReceiveTimeout = 600s;
    timing.pipeReceiveTimeout = 600s;
    timing.pingInterval = 600s;
    timing.dialInterval = 600s;
    RelayHost& host = makeHost(silent.endpoint(), timing);
    host.provider->start();
    ASSERT_TRUE(waitFor([&] { return silent.connectionCount() == 1 && !silent.connections()[0].empty(); }));
    host.provider->stop();  // returns only once every thread has been joined
    EXPECT_FALSE(host.provider->isOnline());
    host.provider->start();  // nothing starts again
    host.provider->restart();
    runFor(100ms);
    EXPECT_EQ(silent.connectionCount(), 1u);
}

// ---- Dialling and accepting

TEST_F(RelayConnectionProviderTest, TwoPairedHostsLinkThroughTheRelayAndTheLowerIdDialsAsTlsServer) {
    auto timing = testing::fastRelayTiming();
    timing.dialInterval = 5ms;  // many dial passes while the link sets up
    auto [lower, higher] = linkedHosts(timing);
    ASSERT_FALSE(HasFailure());
    // A dial whose link is still setting up is still in progress: it is not dialled again.
    EXPECT_EQ(events.count("dial", {{"from", lower->id()}, {"deviceId", higher->id()}}), 1u);
    EXPECT_EQ(events.count("dial", {{"from", higher->id()}}), 0u);
    EXPECT_TRUE(logged({"Relay pipe to " + higher->id() + " up, handshaking"}));
    EXPECT_TRUE(logged({"Relay: incoming connection from " + lower->id()}));
    // A link's description names its peer: the dialler's link serves TLS.
    EXPECT_TRUE(logged({"Starting TLS handshake as SERVER", higher->id()}));
    EXPECT_TRUE(logged({"Starting TLS handshake as CLIENT", lower->id()}));

    for (auto [self, peer] : {std::pair{lower, higher}, std::pair{higher, lower}}) {
        auto link = self->devices->openLink(peer->id());
        ASSERT_TRUE(link);
        EXPECT_EQ(link->transportKind(), Connection::TransportKind::relay);
        EXPECT_FALSE(link->supportsPayloads());
        EXPECT_EQ(link->transportPriority(), 7);
        EXPECT_EQ(link->pairingStatus(), PairingStatus::Paired);
        EXPECT_EQ(link->peerCertificate(), peer->certificate());
        EXPECT_EQ(link->identity()->getDeviceId().value(), peer->id());
        EXPECT_EQ(link->identity()->getDeviceName().value(), peer->config->hostDeviceName());
        EXPECT_EQ(self->provider->pendingConnectionCount(), 0u);
    }

    for (auto [from, to] : {std::pair{lower, higher}, std::pair{higher, lower}}) {
        std::optional<std::pair<bool, bool>> outcome;
        ASSERT_TRUE(from->devices->openLink()->send(DataPacket("kdeconnect.ping", Json{{"marker", from->id()}}),
                                                    [&](bool sent, bool payload) { outcome.emplace(sent, payload); }));
        auto& recorder = to->devices->recorderOf(to->devices->openLink());
        ASSERT_TRUE(waitFor([&] { return recorder.has("read:kdeconnect.ping"); }));
        EXPECT_EQ(recorder.received.back().body.value("marker", ""), from->id());
        ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
        EXPECT_EQ(*outcome, std::make_pair(true, false));
    }

    // A linked device is no candidate: no second link is made.
    runFor(300ms);
    EXPECT_EQ(lower->devices->links.size(), 1u);
    EXPECT_EQ(higher->devices->links.size(), 1u);
}

// A paired peer's line whose tree would swell is refused before it is built, and the relay link
// carries the next packet as before.
TEST_F(RelayConnectionProviderTest, ASwellingLineOverTheRelayIsRefusedAndTheLinkCarriesOn) {
    auto [lower, higher] = linkedHosts();
    ASSERT_FALSE(HasFailure());
    Json objects = Json::array();
    for (int i = 0; i < 1'000'000; ++i) objects.push_back(Json::object());
    auto link = lower->devices->openLink();
    ASSERT_TRUE(link->send(DataPacket("kdeconnect.ping", Json{{"marker", "swelling"}, {"v", std::move(objects)}}),
                           nullptr));
    ASSERT_TRUE(link->send(DataPacket("kdeconnect.ping", Json{{"marker", "after"}}), nullptr));
    auto& recorder = higher->devices->recorderOf(higher->devices->openLink());
    ASSERT_TRUE(waitFor([&] { return recorder.has("read:kdeconnect.ping"); }));
    for (const auto& packet : recorder.received) EXPECT_NE(packet.body.value("marker", ""), "swelling");
    EXPECT_EQ(recorder.received.back().body.value("marker", ""), "after");
    EXPECT_TRUE(logged({"Could not deserialize received data packet"}));
    EXPECT_EQ(higher->devices->openLink()->state(), Connection::State::Open);
}

TEST_F(RelayConnectionProviderTest, ADialFromADeviceThatIsNotPairedHereIsNotOpened) {
    relay.reset();
    auto options = testing::relayOptions(events);
    options.dialTimeout = 300ms;
    relay = std::make_unique<TestRelay>(options);
    RelayHost& a = makeHost();
    RelayHost& b = makeHost();
    RelayHost& lower = a.id() < b.id() ? a : b;
    RelayHost& higher = &lower == &a ? b : a;
    // The dialler holds the pairing; the dialled host does not.
    testing::storePeer(*lower.config, higher.id(), higher.certificate());
    lower.provider->start();
    higher.provider->start();

    ASSERT_TRUE(waitFor([&] { return logged({"Relay: rejecting dial from " + lower.id() + " (bad pairing proof)"}); }));
    ASSERT_TRUE(waitFor([&] { return logged({"Relay dial to " + higher.id() + ": dial timed out"}); }));
    EXPECT_EQ(events.count("joined"), 0u);
    EXPECT_TRUE(lower.devices->links.empty());
    EXPECT_TRUE(higher.devices->links.empty());
    EXPECT_FALSE(logged({"Relay: incoming connection from"}));
}

// A device id that sorts after every generated one, so a host always dials it.
const std::string lateId = "~relay-test-peer";

TEST_F(RelayConnectionProviderTest, AWrongOrMissingProofOrAnUnknownDiallerIsRefused) {
    RelayHost& host = makeHost();
    auto peer = testing::makeConfiguration();
    testing::storePeer(*host.config, peer->hostDeviceId(), peer->hostCertificate()->certificate);
    testing::storePeer(*peer, host.id(), host.certificate());
    const std::string proof = RelayConnectionProvider::pairAuth(*peer, host.id()).value();
    ASSERT_EQ(proof.size(), 64u);
    EXPECT_EQ(RelayConnectionProvider::pairAuth(*host.config, peer->hostDeviceId()), proof);  // both sides agree

    relay.reset();
    auto options = testing::relayOptions(events);
    options.dialTimeout = 200ms;
    relay = std::make_unique<TestRelay>(options);
    host.settings().set(RelayConnectionProvider::hostKey, relay->endpoint());
    host.provider->start();
    ASSERT_TRUE(waitFor([&] { return host.provider->isOnline(); }));

    std::string offByOne = proof;
    offByOne.back() = offByOne.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        Json dial;
        std::string from;
    };
    const std::vector<Case> cases = {
        {"proof off by one character",
         {{"cmd", "dial"}, {"deviceId", host.id()}, {"from", peer->hostDeviceId()}, {"auth", offByOne}},
         peer->hostDeviceId()},
        {"no proof", {{"cmd", "dial"}, {"deviceId", host.id()}, {"from", peer->hostDeviceId()}}, peer->hostDeviceId()},
        {"proof of another pairing", {{"cmd", "dial"}, {"deviceId", host.id()}, {"from", lateId}, {"auth", proof}},
         lateId},
    };
    for (const auto& c : cases) {
        const auto connected = RelayConnectionProvider::connectToRelay(relay->endpoint());
        ASSERT_TRUE(connected) << c.name;
        const int fd = *connected;
        ASSERT_TRUE(RelayConnectionProvider::writeControlLine(fd, c.dial)) << c.name;
        RelayConnectionProvider::setReceiveTimeout(fd, 10s);
        const auto confirmed = RelayConnectionProvider::awaitOk(fd);
        const std::string error = confirmed ? std::string() : confirmed.error().description();
        ::close(fd);
        EXPECT_EQ(error, "dial timed out") << c.name;  // the host never accepted
        EXPECT_TRUE(waitFor([&] { return logged({"Relay: rejecting dial from " + c.from + " (bad pairing proof)"}); }))
            << c.name;
    }
    EXPECT_EQ(events.count("joined"), 0u);
    EXPECT_FALSE(logged({"Relay: incoming connection from"}));
    EXPECT_TRUE(host.devices->links.empty());
}

struct ForeignIdentityCase {
    const char* name;
    // Identity keys of the dialler; "{peer}" and "{host}" stand for the ids.
    Json identity;
    std::string logged;
};

void PrintTo(const ForeignIdentityCase& c, std::ostream* out) { *out << c.name; }

class RelayForeignIdentityTest : public RelayConnectionProviderTest,
                                 public ::testing::WithParamInterface<ForeignIdentityCase> {};

// Someone who learned a pairing's proof (the relay sees it in every dial) dials with it: the
// link must be the device whose proof it is, with that device's certificate.
TEST_P(RelayForeignIdentityTest, AnAcceptedDialClosesUnlessTheIdentityIsThatOfTheProvenDevice) {
    RelayHost& host = makeHost();
    auto peer = testing::makeConfiguration();
    testing::storePeer(*host.config, peer->hostDeviceId(), peer->hostCertificate()->certificate);
    testing::storePeer(*peer, host.id(), host.certificate());
    const std::string proof = RelayConnectionProvider::pairAuth(*peer, host.id()).value();
    host.provider->start();
    ASSERT_TRUE(waitFor([&] { return host.provider->isOnline(); }));

    Json overrides = GetParam().identity;
    for (auto& [key, value] : overrides.items()) {
        if (value == "{peer}") value = peer->hostDeviceId();
        if (value == "{host}") value = host.id();
    }
    RawPeer raw(overrides);
    raw.connect(relay->port());
    raw.sendBytes(Json({{"cmd", "dial"}, {"deviceId", host.id()}, {"from", peer->hostDeviceId()}, {"auth", proof}})
                      .dump() +
                  "\n");
    ASSERT_TRUE(waitFor([&] {
        for (const auto& line : raw.lines()) {
            if (line.text == R"({"cmd":"ok"})") return true;
        }
        return false;
    }));
    raw.sendPacket(raw.identityPacket());
    raw.startTls(TLSRole::server);
    ASSERT_TRUE(waitFor([&] { return raw.sawEnd(); }));
    EXPECT_TRUE(logged({GetParam().logged}));
    runFor(100ms);
    EXPECT_TRUE(host.devices->links.empty());
    EXPECT_EQ(host.provider->pendingConnectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    RelayConnectionProvider, RelayForeignIdentityTest,
    ::testing::Values(
        ForeignIdentityCase{"AnotherDevice", {{"targetDeviceId", "{host}"}}, "Relay: rejecting identity of "},
        ForeignIdentityCase{"TheProvenDeviceWithAnotherCertificate",
                            {{"deviceId", "{peer}"}, {"targetDeviceId", "{host}"}},
                            "Post-handshake certificate validation failed"},
        ForeignIdentityCase{"MeantForAnotherHost",
                            {{"deviceId", "{peer}"}, {"targetDeviceId", "someone-else"}},
                            "Relay: rejecting identity meant for someone-else"},
        ForeignIdentityCase{"ProtocolVersionWithoutTls",
                            {{"deviceId", "{peer}"}, {"protocolVersion", 5}},
                            "Relay connection init failed: a relay link needs TLS, the peer has protocol version 5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayConnectionProviderTest, AnIncomingWithoutTokenOpensNothing) {
    auto peer = testing::makeConfiguration();
    RelayHost probe(relay->endpoint());  // for the host id only; never started
    testing::storePeer(*probe.config, peer->hostDeviceId(), peer->hostCertificate()->certificate);
    testing::storePeer(*peer, probe.id(), probe.certificate());
    const std::string proof = RelayConnectionProvider::pairAuth(*peer, probe.id()).value();
    ScriptedRelay scripted({R"({"cmd":"registered"})",
                            Json({{"cmd", "incoming"}, {"from", peer->hostDeviceId()}, {"auth", proof}}).dump()});
    probe.settings().set(RelayConnectionProvider::hostKey, scripted.endpoint());
    probe.provider->start();
    ASSERT_TRUE(waitFor([&] { return logged({"Relay: incoming connection from " + peer->hostDeviceId()}); }));
    runFor(200ms);
    EXPECT_EQ(scripted.connectionCount(), 1u);  // no accepting socket was opened
    probe.shutDown();
}

TEST_F(RelayConnectionProviderTest, ADialInProgressIsNotStartedTwiceAndAnOfflinePeerIsRetriedSilently) {
    relay.reset();
    auto options = testing::relayOptions(events);
    options.dialTimeout = 1500ms;
    relay = std::make_unique<TestRelay>(options);
    RelayHost& host = makeHost();
    auto peer = testing::makeConfiguration();
    testing::storePeer(*host.config, lateId, peer->hostCertificate()->certificate);
    host.provider->start();

    // Not registered at the relay: refused as offline, not logged, tried again.
    ASSERT_TRUE(waitFor([&] { return events.count("refused", {{"reason", "device offline"}}) >= 3; }));
    EXPECT_FALSE(logged({"Relay dial to"}));

    // Registered but never accepting: one dial stays pending, and no second one starts.
    const auto connected = RelayConnectionProvider::connectToRelay(relay->endpoint());
    ASSERT_TRUE(connected);
    const int control = *connected;
    ASSERT_TRUE(RelayConnectionProvider::writeControlLine(control, Json{{"cmd", "register"}, {"deviceId", lateId}}));
    ASSERT_TRUE(waitFor([&] { return events.count("dial", {{"deviceId", lateId}}) == 1; }));
    runFor(500ms);  // ten dial passes, all while the relay still holds the first dial
    EXPECT_EQ(events.count("dial", {{"deviceId", lateId}}), 1u);
    ASSERT_TRUE(waitFor([&] { return logged({"Relay dial to " + lateId + ": dial timed out"}); }));
    ASSERT_TRUE(waitFor([&] { return events.count("dial", {{"deviceId", lateId}}) == 2; }));
    ::close(control);
}

// ---- The policy on live links

TEST_F(RelayConnectionProviderTest, BlockedTypesStayOffTheRelayInBothDirectionsUntilAllowed) {
    auto [lower, higher] = linkedHosts();
    ASSERT_FALSE(HasFailure());
    auto lowerLink = lower->devices->openLink();
    auto higherLink = higher->devices->openLink();
    auto& lowerEvents = lower->devices->recorderOf(lowerLink);
    auto& higherEvents = higher->devices->recorderOf(higherLink);

    // Refused without a completion: the caller keeps the packet.
    bool completed = false;
    EXPECT_FALSE(lowerLink->send(DataPacket("kdeconnect.clipboard", Json{{"content", "secret"}}),
                                 [&](bool, bool) { completed = true; }));
    EXPECT_FALSE(lowerLink->send(DataPacket("kdeconnect.notification", Json::object()), nullptr));

    // The peer allows clipboard on its side; our side still drops it on arrival.
    higher->settings().set(RelayPolicy::allowClipboardKey, true);
    EXPECT_TRUE(higherLink->send(DataPacket("kdeconnect.clipboard", Json{{"content", "from peer"}}), nullptr));
    EXPECT_TRUE(higherLink->send(DataPacket("kdeconnect.ping", Json{{"marker", "after"}}), nullptr));
    ASSERT_TRUE(waitFor([&] { return lowerEvents.has("read:kdeconnect.ping"); }));
    EXPECT_FALSE(lowerEvents.has("read:kdeconnect.clipboard"));
    EXPECT_FALSE(completed);

    // Allowed on our side too: it crosses, read anew on the next packet.
    lower->settings().set(RelayPolicy::allowClipboardKey, true);
    EXPECT_TRUE(lowerLink->send(DataPacket("kdeconnect.clipboard", Json{{"content", "now"}}), nullptr));
    ASSERT_TRUE(waitFor([&] { return higherEvents.has("read:kdeconnect.clipboard"); }));
    EXPECT_FALSE(higherEvents.has("read:kdeconnect.notification"));
    EXPECT_EQ(lowerLink->state(), Connection::State::Open);
}

// ---- Switching off

TEST_F(RelayConnectionProviderTest, SwitchingTheRelayOffEndsRegistrationAndRelayLinksAtOnce) {
    auto [lower, higher] = linkedHosts();
    ASSERT_FALSE(HasFailure());
    auto lowerLink = lower->devices->openLink();
    auto higherLink = higher->devices->openLink();
    const auto joinedBefore = events.count("joined");

    // The dialled host switches off: it must stop being reachable through the relay.
    higher->settings().set(RelayConnectionProvider::enabledKey, false);
    EXPECT_FALSE(higher->provider->isOnline());
    ASSERT_TRUE(waitFor([&] { return events.count("unregistered", {{"deviceId", higher->id()}}) == 1; }));
    ASSERT_TRUE(waitFor([&] {
        return higherLink->state() == Connection::State::Closed && lowerLink->state() == Connection::State::Closed;
    }));
    // The dialler keeps trying; the relay reports the host offline and nothing is joined.
    ASSERT_TRUE(waitFor([&] { return events.count("refused", {{"reason", "device offline"}}) >= 2; }));
    EXPECT_EQ(events.count("joined"), joinedBefore);
    EXPECT_EQ(events.count("registered", {{"deviceId", higher->id()}}), 1u);

    higher->settings().set(RelayConnectionProvider::enabledKey, true);
    ASSERT_TRUE(waitFor([&] {
        return lower->devices->openLink(higher->id()) && higher->devices->openLink(lower->id());
    }));
    EXPECT_EQ(events.count("registered", {{"deviceId", higher->id()}}), 2u);
}

}  // namespace
}  // namespace orbilane
