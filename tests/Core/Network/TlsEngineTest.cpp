// Two engines pumped against each other in memory: what one produces is fed to the other.

#include "Core/Network/TlsEngine.h"
#include "Core/Configuration/CertificateTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using Status = TlsEngine::Status;

// RSA 2048 generation is slow: every identity is made once per test binary.
Identity makeIdentity(const std::string& name, std::shared_ptr<EVP_PKEY> key) {
    Identity identity;
    identity.certificate = testing::makeCertificate(name, key.get());
    identity.privateKey = std::move(key);
    return identity;
}

const Identity& serverIdentity() {
    static const Identity identity = makeIdentity("server-device", testing::generateRsaKey());
    return identity;
}

const Identity& clientIdentity() {
    static const Identity identity = makeIdentity("client-device", testing::generateRsaKey());
    return identity;
}

// The client's key with a certificate that ran out a year ago.
const Identity& expiredIdentity() {
    static const Identity identity = [] {
        Identity expired;
        expired.privateKey = clientIdentity().privateKey;
        expired.certificate = testing::makeCertificate("expired-device", expired.privateKey.get(), 60,
                                                       std::chrono::system_clock::now() - std::chrono::hours(24 * 365));
        return expired;
    }();
    return identity;
}

std::vector<std::uint8_t> derOf(X509* certificate) {
    std::optional<Certificate> value = Certificate::fromX509(certificate);
    return value ? value->der() : std::vector<std::uint8_t>{};
}

// What a verify callback saw, and what it answers.
struct VerifyProbe {
    bool accept = true;
    int calls = 0;
    std::vector<std::vector<std::uint8_t>> chain;

    TlsEngine::VerifyCallback callback() {
        return [this](const std::vector<X509Ptr>& presented) {
            ++calls;
            chain.clear();
            for (const X509Ptr& certificate : presented) chain.push_back(derOf(certificate.get()));
            return accept;
        };
    }
};

struct Side {
    std::unique_ptr<TlsEngine> engine;
    VerifyProbe probe;
    std::string received;
    Status status = Status::ok;
    std::string error;
    int completions = 0;
    // Set when a process() call that finished the handshake also delivered plaintext.
    bool dataWithCompletion = false;

    // One process() call; what it produced goes to the peer. True when anything was sent.
    bool step(Side& peer) {
        std::size_t before = received.size();
        TlsEngine::ProcessResult r = engine->process(received);
        if (r.handshakeCompleted) {
            ++completions;
            dataWithCompletion = received.size() > before;
        }
        status = r.status;
        error = r.error;
        if (r.status != Status::failed) {
            EXPECT_TRUE(r.error.empty()) << r.error;
        }
        if (!engine->hasOutput()) return false;
        std::string out = engine->takeOutput();
        EXPECT_FALSE(engine->hasOutput());
        peer.engine->feed(out.data(), out.size());
        return true;
    }
};

std::unique_ptr<TlsEngine> makeEngine(TLSRole role, const Identity& identity, VerifyProbe& probe,
                                      const TlsEngine::TestOptions* options = nullptr) {
    auto created = options ? TlsEngine::createForTesting(role, identity, probe.callback(), *options)
                           : TlsEngine::create(role, identity, probe.callback());
    EXPECT_TRUE(created) << (created ? "" : created.error());
    return created ? std::move(created.value()) : nullptr;
}

struct Pair {
    Side server;
    Side client;

    explicit Pair(const TlsEngine::TestOptions* serverOptions = nullptr,
                  const TlsEngine::TestOptions* clientOptions = nullptr,
                  const Identity& clientId = clientIdentity()) {
        server.engine = makeEngine(TLSRole::server, serverIdentity(), server.probe, serverOptions);
        client.engine = makeEngine(TLSRole::client, clientId, client.probe, clientOptions);
    }

    // Until neither side has anything left to send.
    void pump() {
        ASSERT_TRUE(server.engine && client.engine);
        for (int round = 0; round < 10000; ++round) {
            bool sent = client.step(server);
            sent = server.step(client) || sent;
            if (!sent) return;
        }
        FAIL() << "engines kept talking";
    }
};

std::string pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

TEST(TlsEngineTest, RoleNames) {
    EXPECT_STREQ(toString(TLSRole::server), "server");
    EXPECT_STREQ(toString(TLSRole::client), "client");
}

TEST(TlsEngineTest, HandshakeShowsEachSideThePeersLeafCertificate) {
    Pair pair;
    EXPECT_FALSE(pair.server.engine->isHandshakeComplete());
    EXPECT_EQ(pair.server.engine->protocolVersion(), "");
    EXPECT_EQ(pair.client.engine->cipherName(), "");
    EXPECT_FALSE(pair.client.engine->peerCertificate());
    pair.pump();

    for (Side* side : {&pair.server, &pair.client}) {
        EXPECT_EQ(side->status, Status::ok) << side->error;
        EXPECT_TRUE(side->engine->isHandshakeComplete());
        EXPECT_EQ(side->completions, 1);
        EXPECT_EQ(side->probe.calls, 1);
        ASSERT_EQ(side->probe.chain.size(), 1u);
        EXPECT_EQ(side->engine->protocolVersion(), "TLSv1.3");
        EXPECT_FALSE(side->engine->cipherName().empty());
    }
    EXPECT_EQ(pair.server.probe.chain[0], clientIdentity().certificate.der());
    EXPECT_EQ(pair.client.probe.chain[0], serverIdentity().certificate.der());

    X509Ptr serverSees = pair.server.engine->peerCertificate();
    X509Ptr clientSees = pair.client.engine->peerCertificate();
    ASSERT_TRUE(serverSees && clientSees);
    EXPECT_EQ(derOf(serverSees.get()), clientIdentity().certificate.der());
    EXPECT_EQ(derOf(clientSees.get()), serverIdentity().certificate.der());

    // No further completion reports once done.
    std::string sink;
    EXPECT_FALSE(pair.server.engine->process(sink).handshakeCompleted);
    EXPECT_FALSE(pair.client.engine->process(sink).handshakeCompleted);
    EXPECT_TRUE(sink.empty());
}

TEST(TlsEngineTest, ExpiredSelfSignedCertificateIsFineWhenTheCallbackAccepts) {
    Pair pair(nullptr, nullptr, expiredIdentity());
    pair.pump();
    EXPECT_EQ(pair.server.status, Status::ok) << pair.server.error;
    EXPECT_EQ(pair.client.status, Status::ok) << pair.client.error;
    EXPECT_TRUE(pair.server.engine->isHandshakeComplete());
    ASSERT_EQ(pair.server.probe.chain.size(), 1u);
    EXPECT_EQ(pair.server.probe.chain[0], expiredIdentity().certificate.der());
}

TEST(TlsEngineTest, DataFlowsBothWaysIncludingDataWrittenBeforeTheHandshake) {
    Pair pair;
    // Both sides write at once, as the side that finishes first does in the protocol.
    pair.client.engine->write("hello from client\n");
    pair.client.engine->write("second line\n");
    pair.server.engine->write("hello from server\n");
    EXPECT_FALSE(pair.server.engine->hasOutput());
    pair.pump();
    EXPECT_EQ(pair.server.received, "hello from client\nsecond line\n");
    EXPECT_EQ(pair.client.received, "hello from server\n");

    pair.server.engine->write("reply\n");
    pair.client.engine->write("");
    pair.client.engine->write("more\n");
    pair.pump();
    EXPECT_EQ(pair.client.received, "hello from server\nreply\n");
    EXPECT_EQ(pair.server.received, "hello from client\nsecond line\nmore\n");
    EXPECT_EQ(pair.server.status, Status::ok);
    EXPECT_EQ(pair.client.status, Status::ok);
}

TEST(TlsEngineTest, DataSentWithTheLastFlightArrivesInTheCompletingCall) {
    // TLS 1.3: the client finishes first and its queued data follows its Finished at once.
    Pair pair;
    pair.client.engine->write("identity line\n");
    pair.pump();
    EXPECT_EQ(pair.server.received, "identity line\n");
    EXPECT_TRUE(pair.server.dataWithCompletion);
}

TEST(TlsEngineTest, TlsTwelveWorksAndTheServerMaySendFirst) {
    TlsEngine::TestOptions tls12;
    tls12.maxProtocolVersion = TLS1_2_VERSION;
    Pair pair(nullptr, &tls12);
    pair.server.engine->write("server first\n");
    pair.client.engine->write("client first\n");
    pair.pump();
    EXPECT_EQ(pair.server.status, Status::ok) << pair.server.error;
    EXPECT_EQ(pair.client.status, Status::ok) << pair.client.error;
    EXPECT_EQ(pair.server.engine->protocolVersion(), "TLSv1.2");
    EXPECT_EQ(pair.client.received, "server first\n");
    EXPECT_EQ(pair.server.received, "client first\n");
    // In TLS 1.2 the server finishes first; its data rides with its Finished.
    EXPECT_TRUE(pair.client.dataWithCompletion);
    EXPECT_EQ(pair.server.probe.chain.at(0), clientIdentity().certificate.der());
    EXPECT_EQ(pair.client.probe.chain.at(0), serverIdentity().certificate.der());
}

TEST(TlsEngineTest, LargeTransferArrivesIntact) {
    Pair pair;
    pair.pump();
    const std::string big = pattern(8 * 1024 * 1024, 1);
    const std::string back = pattern(3 * 1024 * 1024 + 17, 2);
    pair.client.engine->write(big);
    pair.server.engine->write(back);
    pair.pump();
    EXPECT_EQ(pair.server.received.size(), big.size());
    EXPECT_TRUE(pair.server.received == big);
    EXPECT_TRUE(pair.client.received == back);
    EXPECT_EQ(pair.server.status, Status::ok);
}

TEST(TlsEngineTest, InputInTinyPiecesIsReassembled) {
    Pair pair;
    auto trickle = [](Side& from, Side& to) {
        std::string out = from.engine->takeOutput();
        bool any = !out.empty();
        for (char c : out) {
            to.engine->feed(&c, 1);
            EXPECT_NE(to.engine->process(to.received).status, Status::failed);
        }
        return any;
    };
    pair.client.engine->write(pattern(40000, 3));
    pair.client.engine->process(pair.client.received);
    for (int round = 0; round < 20; ++round) {
        bool moved = trickle(pair.client, pair.server);
        pair.server.engine->process(pair.server.received);
        moved = trickle(pair.server, pair.client) || moved;
        pair.client.engine->process(pair.client.received);
        if (!moved) break;
    }
    EXPECT_TRUE(pair.server.engine->isHandshakeComplete());
    EXPECT_TRUE(pair.server.received == pattern(40000, 3));
}

TEST(TlsEngineTest, SocketReadsIntoPreparedInputNeedNoFeed) {
    // As a socket read would: ask for more room than arrives, commit what did.
    auto move = [](Side& from, Side& to) {
        std::string out = from.engine->takeOutput();
        for (std::size_t at = 0; at < out.size();) {
            std::size_t n = std::min<std::size_t>(out.size() - at, 7001);
            std::span<std::uint8_t> room = to.engine->prepareInput(65536);
            EXPECT_EQ(room.size(), 65536u);
            std::memcpy(room.data(), out.data() + at, n);
            to.engine->commitInput(n);
            at += n;
            // Process only now and then, so unread input has to move within the buffer.
            if (at % 3 == 0 || at == out.size()) to.engine->process(to.received);
        }
        return !out.empty();
    };
    Pair pair;
    const std::string data = pattern(1024 * 1024 + 5, 4);
    pair.client.engine->write(data);
    pair.server.engine->write("ack\n");
    pair.client.engine->process(pair.client.received);
    for (int round = 0; round < 20; ++round) {
        bool moved = move(pair.client, pair.server);
        if (!move(pair.server, pair.client) && !moved) break;
    }
    EXPECT_TRUE(pair.server.received == data);
    EXPECT_EQ(pair.client.received, "ack\n");
}

TEST(TlsEngineTest, TakesCiphertextFromCallerMemoryAfterTheFedBytesAndDecryptsIntoCallerMemory) {
    Pair pair;
    pair.server.engine->setInput({});
    pair.pump();
    const std::string data = pattern(300000, 5);
    pair.client.engine->write(data);
    const std::string wire = pair.client.engine->takeOutput();
    // The first part is fed (copied in), the rest stays in our memory.
    const std::size_t fed = wire.size() / 3;
    pair.server.engine->feed(wire.data(), fed);
    const auto* rest = reinterpret_cast<const std::uint8_t*>(wire.data()) + fed;
    pair.server.engine->setInput(std::span<const std::uint8_t>(rest, wire.size() - fed));

    // Memory smaller than what comes: each call fills it, and takes no more input than that
    // needs; the rest waits where it is.
    std::vector<std::uint8_t> room(70000);
    std::string received;
    bool leftInput = false;
    for (int call = 0; call < 20; ++call) {
        TlsEngine::ReadResult r = pair.server.engine->process(std::span<std::uint8_t>(room));
        ASSERT_EQ(r.status, Status::ok) << r.error;
        received.append(reinterpret_cast<const char*>(room.data()), r.size);
        if (r.size == room.size() && pair.server.engine->inputLeft() > 0) leftInput = true;
        if (r.size < room.size()) break;
    }
    EXPECT_TRUE(received == data);
    EXPECT_TRUE(leftInput);
    EXPECT_EQ(pair.server.engine->inputLeft(), 0u);
}

TEST(TlsEngineTest, WriteIntoPutsRecordsInCallerMemoryWithoutOvertakingOutput) {
    const std::string data = pattern(3 * 16384 + 10, 6);
    struct Case {
        const char* name;
        bool handshakeFirst;
        const char* writtenBefore;  // ordinary output already waiting
        std::size_t room;           // zero: all the records need
        bool allInRoom;
    };
    const Case cases[] = {
        {"room for every record", true, nullptr, 0, true},
        {"room for the first record only", true, nullptr, 16384 + 100, false},
        {"output waiting", true, "first\n", 0, false},
        {"before the handshake", false, nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        if (c.handshakeFirst) pair.pump();
        std::string expected;
        if (c.writtenBefore) {
            pair.client.engine->write(c.writtenBefore);
            expected = c.writtenBefore;
        }
        expected += data;
        std::vector<std::uint8_t> out(c.room ? c.room : TlsEngine::recordRoom(data.size()));
        const std::size_t used = pair.client.engine->writeInto(data, out);
        EXPECT_LE(used, out.size());
        EXPECT_EQ(used > data.size(), c.allInRoom);
        if (c.handshakeFirst) {
            EXPECT_EQ(pair.client.engine->hasOutput(), !c.allInRoom);
        }
        // What went into the caller's memory comes before what the engine kept.
        pair.server.engine->feed(std::span<const std::uint8_t>(out.data(), used));
        pair.pump();
        EXPECT_TRUE(pair.server.received == expected);
        EXPECT_EQ(pair.server.status, Status::ok) << pair.server.error;
    }
}

TEST(TlsEngineTest, AesOneTwentyEightIsChosenUnlessTheClientPrefersChaCha) {
    struct Case {
        const char* name;
        std::string clientSuites;  // empty: the engine's own
        const char* chosen;
    };
    const Case cases[] = {
        {"both ours", "", "TLS_AES_128_GCM_SHA256"},
        {"client prefers AES-256", "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
         "TLS_AES_128_GCM_SHA256"},
        {"client prefers ChaCha20", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256",
         "TLS_CHACHA20_POLY1305_SHA256"},
        {"client offers AES-256 alone", "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsEngine::TestOptions client;
        client.cipherSuites = c.clientSuites;
        Pair pair(nullptr, &client);
        pair.pump();
        EXPECT_EQ(pair.server.engine->cipherName(), c.chosen);
        EXPECT_EQ(pair.client.engine->cipherName(), c.chosen);
    }
}

TEST(TlsEngineTest, CloseNotifyClosesThePeerAfterEarlierData) {
    Pair pair;
    pair.pump();
    pair.client.engine->write("last words\n");
    pair.client.engine->shutdown();
    pair.client.engine->write("ignored after shutdown\n");
    pair.pump();
    EXPECT_EQ(pair.server.received, "last words\n");
    EXPECT_EQ(pair.server.status, Status::closed);
    EXPECT_TRUE(pair.server.error.empty());
    EXPECT_EQ(pair.client.status, Status::ok);

    // The other direction stays usable until that side closes too.
    pair.server.engine->write("goodbye\n");
    pair.server.engine->shutdown();
    pair.pump();
    EXPECT_EQ(pair.client.received, "goodbye\n");
    EXPECT_EQ(pair.client.status, Status::closed);
    EXPECT_EQ(pair.server.status, Status::closed);
}

TEST(TlsEngineTest, ShutdownBeforeTheHandshakeEndsIsSentAfterIt) {
    Pair pair;
    pair.client.engine->write("early\n");
    pair.client.engine->shutdown();
    pair.pump();
    EXPECT_TRUE(pair.server.engine->isHandshakeComplete());
    EXPECT_EQ(pair.server.received, "early\n");
    EXPECT_EQ(pair.server.status, Status::closed);
}

TEST(TlsEngineTest, ClientWithoutCertificateFailsTheServersHandshake) {
    TlsEngine::TestOptions noIdentity;
    noIdentity.withoutIdentity = true;
    Pair pair(nullptr, &noIdentity);
    pair.client.engine->write("never delivered\n");
    pair.pump();
    EXPECT_EQ(pair.server.status, Status::failed);
    EXPECT_NE(pair.server.error.find("peer did not return a certificate"), std::string::npos) << pair.server.error;
    EXPECT_EQ(pair.server.probe.calls, 0);
    EXPECT_EQ(pair.server.completions, 0);
    EXPECT_TRUE(pair.server.received.empty());
    // The server's alert reached the client, which fails on it.
    EXPECT_EQ(pair.client.status, Status::failed);
    EXPECT_NE(pair.client.error.find("alert"), std::string::npos) << pair.client.error;
}

TEST(TlsEngineTest, ClientRejectingTheServerFailsTheHandshake) {
    Pair pair;
    pair.client.probe.accept = false;
    pair.pump();
    EXPECT_EQ(pair.client.probe.calls, 1);
    EXPECT_EQ(pair.client.status, Status::failed);
    EXPECT_NE(pair.client.error.find("certificate verify failed"), std::string::npos) << pair.client.error;
    EXPECT_EQ(pair.client.completions, 0);
    EXPECT_FALSE(pair.client.engine->isHandshakeComplete());
    // Its alert fails the server too.
    EXPECT_EQ(pair.server.status, Status::failed);
    EXPECT_NE(pair.server.error.find("alert bad certificate"), std::string::npos) << pair.server.error;
    EXPECT_EQ(pair.server.completions, 0);
}

TEST(TlsEngineTest, ServerRejectingTheClientFailsTheHandshake) {
    Pair pair;
    pair.server.probe.accept = false;
    pair.client.engine->write("never delivered\n");
    pair.pump();
    EXPECT_EQ(pair.server.status, Status::failed);
    EXPECT_NE(pair.server.error.find("certificate verify failed"), std::string::npos) << pair.server.error;
    EXPECT_EQ(pair.server.completions, 0);
    EXPECT_TRUE(pair.server.received.empty());
    EXPECT_EQ(pair.client.status, Status::failed);
}

TEST(TlsEngineTest, ThrowingCallbackCountsAsRejection) {
    auto client = TlsEngine::create(TLSRole::client, clientIdentity(),
                                    [](const std::vector<X509Ptr>&) -> bool { throw std::runtime_error("boom"); });
    ASSERT_TRUE(client);
    Pair pair;
    pair.client.engine = std::move(client.value());
    pair.pump();
    EXPECT_EQ(pair.client.status, Status::failed);
    EXPECT_EQ(pair.server.status, Status::failed);
}

TEST(TlsEngineTest, GarbageFailsCleanlyAndStaysFailed) {
    VerifyProbe probe;
    std::unique_ptr<TlsEngine> server = makeEngine(TLSRole::server, serverIdentity(), probe);
    ASSERT_TRUE(server);
    std::string plaintext;
    server->feed("GET / HTTP/1.1\r\nHost: example\r\n\r\n", 34);
    TlsEngine::ProcessResult r = server->process(plaintext);
    EXPECT_EQ(r.status, Status::failed);
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(r.handshakeCompleted);
    EXPECT_TRUE(plaintext.empty());
    EXPECT_TRUE(server->hasFailed());

    // Sticky, and nothing else happens.
    server->write("data");
    server->shutdown();
    server->feed("more", 4);
    (void)server->takeOutput();
    TlsEngine::ProcessResult again = server->process(plaintext);
    EXPECT_EQ(again.status, Status::failed);
    EXPECT_EQ(again.error, r.error);
    EXPECT_FALSE(server->hasOutput());
}

TEST(TlsEngineTest, CorruptedRecordAfterTheHandshakeFails) {
    Pair pair;
    pair.pump();
    pair.client.engine->write("tampered");
    std::string record = pair.client.engine->takeOutput();
    ASSERT_FALSE(record.empty());
    record.back() ^= 0x01;
    pair.server.engine->feed(record.data(), record.size());
    std::string plaintext;
    TlsEngine::ProcessResult r = pair.server.engine->process(plaintext);
    EXPECT_EQ(r.status, Status::failed);
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(plaintext.empty());
    // The alert is there to send before closing.
    EXPECT_TRUE(pair.server.engine->hasOutput());
}

TEST(TlsEngineTest, ProtocolsBelowTlsTwelveAreRefused) {
    TlsEngine::TestOptions tls11;
    tls11.maxProtocolVersion = TLS1_1_VERSION;
    tls11.securityLevel = 0;
    {
        Pair pair(nullptr, &tls11);
        pair.pump();
        EXPECT_EQ(pair.server.status, Status::failed);
        EXPECT_NE(pair.server.error.find("unsupported protocol"), std::string::npos) << pair.server.error;
        EXPECT_EQ(pair.client.status, Status::failed);
        EXPECT_EQ(pair.server.probe.calls, 0);
    }
    {
        // Still refused when the security level would allow it: the minimum version does it.
        TlsEngine::TestOptions lenientServer;
        lenientServer.securityLevel = 0;
        Pair pair(&lenientServer, &tls11);
        pair.pump();
        EXPECT_EQ(pair.server.status, Status::failed);
        EXPECT_NE(pair.server.error.find("unsupported protocol"), std::string::npos) << pair.server.error;
        EXPECT_EQ(pair.client.status, Status::failed);
    }
    {
        // The same against a server that offers at most TLS 1.1: the client refuses.
        TlsEngine::TestOptions lenientClient;
        lenientClient.securityLevel = 0;
        Pair pair(&tls11, &lenientClient);
        pair.pump();
        EXPECT_EQ(pair.client.status, Status::failed);
        EXPECT_EQ(pair.client.completions, 0);
    }
}

TEST(TlsEngineTest, CreateRefusesIncompleteOrMismatchedIdentities) {
    VerifyProbe probe;
    auto noCertificate = TlsEngine::create(TLSRole::server, Identity{}, probe.callback());
    ASSERT_FALSE(noCertificate);
    EXPECT_NE(noCertificate.error().find("failed to load certificate"), std::string::npos);

    Identity unparsable{Certificate({0x30, 0x03, 0x02, 0x01, 0x01}), serverIdentity().privateKey};
    auto badCertificate = TlsEngine::create(TLSRole::client, unparsable, probe.callback());
    ASSERT_FALSE(badCertificate);
    EXPECT_NE(badCertificate.error().find("failed to load certificate: error:"), std::string::npos)
        << badCertificate.error();

    Identity noKey{serverIdentity().certificate, nullptr};
    auto withoutKey = TlsEngine::create(TLSRole::server, noKey, probe.callback());
    ASSERT_FALSE(withoutKey);
    EXPECT_NE(withoutKey.error().find("failed to load private key"), std::string::npos);

    Identity mismatched{serverIdentity().certificate, clientIdentity().privateKey};
    for (TLSRole role : {TLSRole::server, TLSRole::client}) {
        auto result = TlsEngine::create(role, mismatched, probe.callback());
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("key values mismatch"), std::string::npos) << result.error();
    }

    auto noCallback = TlsEngine::create(TLSRole::server, serverIdentity(), nullptr);
    EXPECT_FALSE(noCallback);

    // Failures leave nothing on the thread's error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(TlsEngineTest, ErrorsDoNotLeakBetweenEnginesOnOneThread) {
    // Someone else's stale error on this thread must not fail a healthy engine.
    ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
    Pair pair;
    pair.client.engine->write("fine\n");
    ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
    pair.pump();
    EXPECT_EQ(pair.server.status, Status::ok) << pair.server.error;
    EXPECT_EQ(pair.server.received, "fine\n");

    // A failing engine leaves nothing behind either.
    VerifyProbe probe;
    std::unique_ptr<TlsEngine> broken = makeEngine(TLSRole::client, clientIdentity(), probe);
    std::string sink;
    broken->process(sink);
    broken->feed("\x16\x03\x03\x00\x01\xff garbage", 13);
    EXPECT_EQ(broken->process(sink).status, Status::failed);
    EXPECT_EQ(ERR_peek_error(), 0u);
    pair.server.engine->write("still fine\n");
    ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
    pair.pump();
    EXPECT_EQ(pair.client.received, "still fine\n");
    EXPECT_EQ(pair.client.status, Status::ok) << pair.client.error;
}

}  // namespace
}  // namespace orbilane
