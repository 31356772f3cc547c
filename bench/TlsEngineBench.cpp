// Two TLS engines in one thread, in memory: bulk throughput and the cost of a fresh engine
// pair's handshake, each against bare OpenSSL doing the same over memory BIOs in the same run
// (TLS 1.3, the suite our engines agree on, the same certificates).

#include "BenchPairs.h"
#include "Core/Configuration/CertificateUtils.h"
#include "Core/Network/TlsEngine.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace orbilane;

namespace {

Identity makeIdentity(const char* name) {
    Identity identity;
    identity.privateKey.reset(EVP_RSA_gen(2048), EvpPkeyDeleter{});
    auto certificate = CertificateUtils::createSelfSignedCertificate(name, identity.privateKey.get(), 86400);
    if (certificate) identity.certificate = *certificate;
    return identity;
}

const Identity& serverIdentity() {
    static const Identity identity = makeIdentity("bench-server");
    return identity;
}

const Identity& clientIdentity() {
    static const Identity identity = makeIdentity("bench-client");
    return identity;
}

struct EnginePair {
    std::unique_ptr<TlsEngine> server;
    std::unique_ptr<TlsEngine> client;
};

// Moves everything pending between the two until both are quiet; false on any failure.
bool pump(EnginePair& pair, std::string& wire, std::string& plaintext) {
    for (int round = 0; round < 100; ++round) {
        bool sent = false;
        for (auto [from, to] : {std::pair{pair.client.get(), pair.server.get()},
                                std::pair{pair.server.get(), pair.client.get()}}) {
            if (from->process(plaintext).status == TlsEngine::Status::failed) return false;
            if (from->hasOutput()) {
                wire.clear();
                from->takeOutput(wire);
                to->feed(wire.data(), wire.size());
                sent = true;
            }
        }
        if (!sent) return true;
    }
    return false;
}

std::optional<EnginePair> connectedPair(std::string& wire, std::string& plaintext) {
    auto accept = [](const std::vector<X509Ptr>&) { return true; };
    auto server = TlsEngine::create(TLSRole::server, serverIdentity(), accept);
    auto client = TlsEngine::create(TLSRole::client, clientIdentity(), accept);
    if (!server || !client) return std::nullopt;
    EnginePair pair{std::move(server.value()), std::move(client.value())};
    if (!pump(pair, wire, plaintext) || !pair.server->isHandshakeComplete()) return std::nullopt;
    return pair;
}

// 64 MiB from client to server in 256 KiB writes, the receiver reading after each write.
void BM_TlsEngineBulkTransfer(benchmark::State& state) {
    constexpr std::size_t kTotal = 64 * 1024 * 1024;
    const auto chunkSize = static_cast<std::size_t>(state.range(0));
    std::string wire;
    std::string plaintext;
    auto pair = connectedPair(wire, plaintext);
    if (!pair) {
        state.SkipWithError("handshake failed");
        return;
    }
    const std::string chunk(chunkSize, 'x');
    std::size_t received = 0;
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kTotal; sent += chunkSize) {
            pair->client->write(chunk);
            wire.clear();
            pair->client->takeOutput(wire);
            pair->server->feed(wire.data(), wire.size());
            plaintext.clear();
            if (pair->server->process(plaintext).status != TlsEngine::Status::ok) {
                state.SkipWithError("transfer failed");
                return;
            }
            received += plaintext.size();
        }
    }
    if (received != kTotal * static_cast<std::size_t>(state.iterations())) state.SkipWithError("bytes lost");
    state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * state.iterations());
    state.SetLabel(pair->server->protocolVersion() + " " + pair->server->cipherName());
}
BENCHMARK(BM_TlsEngineBulkTransfer)->Arg(256 * 1024)->Repetitions(bench::kPairRepetitions)->Unit(benchmark::kMillisecond);

// Creating two engines and completing a handshake: the fixed cost of each payload socket.
void BM_TlsEngineHandshake(benchmark::State& state) {
    serverIdentity();
    clientIdentity();
    std::string wire;
    std::string plaintext;
    for (auto _ : state) {
        auto pair = connectedPair(wire, plaintext);
        if (!pair) {
            state.SkipWithError("handshake failed");
            return;
        }
        benchmark::DoNotOptimize(pair);
    }
}
BENCHMARK(BM_TlsEngineHandshake)->Repetitions(bench::kPairRepetitions)->Unit(benchmark::kMicrosecond);

// MARK: - Bare OpenSSL

int acceptAny(int, X509_STORE_CTX*) { return 1; }

SSL_CTX* bareContext(bool server, const Identity& identity, const std::string& suite) {
    SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context, suite.c_str());
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_use_certificate_ASN1(context, static_cast<int>(identity.certificate.der().size()),
                                 identity.certificate.der().data());
    SSL_CTX_use_PrivateKey(context, identity.privateKey.get());
    SSL_CTX_set_verify(context, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, acceptAny);
    return context;
}

// The suite our engines negotiate, for the bare side to use too.
const std::string& engineSuite() {
    static const std::string suite = [] {
        std::string wire;
        std::string plaintext;
        auto pair = connectedPair(wire, plaintext);
        return pair ? pair->server->cipherName() : std::string("TLS_AES_128_GCM_SHA256");
    }();
    return suite;
}

// Two sessions over memory BIOs: what one writes into its BIO the other reads from its own.
struct BarePair {
    SSL_CTX* serverContext = bareContext(true, serverIdentity(), engineSuite());
    SSL_CTX* clientContext = bareContext(false, clientIdentity(), engineSuite());
    SSL* server = SSL_new(serverContext);
    SSL* client = SSL_new(clientContext);
    BarePair() {
        SSL_set_bio(server, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_bio(client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_accept_state(server);
        SSL_set_connect_state(client);
    }
    ~BarePair() {
        SSL_free(server);
        SSL_free(client);
        SSL_CTX_free(serverContext);
        SSL_CTX_free(clientContext);
    }
    BarePair(const BarePair&) = delete;
    BarePair& operator=(const BarePair&) = delete;

    // Moves what `from` wrote to `to`; false when there was nothing.
    static bool move(SSL* from, SSL* to, std::vector<char>& wire) {
        BIO* out = SSL_get_wbio(from);
        const int pending = static_cast<int>(BIO_ctrl_pending(out));
        if (pending == 0) return false;
        wire.resize(static_cast<std::size_t>(pending));
        BIO_read(out, wire.data(), pending);
        BIO_write(SSL_get_rbio(to), wire.data(), pending);
        return true;
    }
    bool handshake() {
        std::vector<char> wire;
        for (int round = 0; round < 100; ++round) {
            SSL_do_handshake(client);
            SSL_do_handshake(server);
            const bool moved = move(client, server, wire);
            if (!move(server, client, wire) && !moved && SSL_is_init_finished(server) && SSL_is_init_finished(client)) {
                return true;
            }
        }
        return false;
    }
};

// The bulk transfer of BM_TlsEngineBulkTransfer with bare sessions.
void BM_BareTlsBulkTransfer(benchmark::State& state) {
    constexpr std::size_t kTotal = 64 * 1024 * 1024;
    const auto chunkSize = static_cast<std::size_t>(state.range(0));
    BarePair pair;
    if (!pair.handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    const std::string chunk(chunkSize, 'x');
    std::vector<char> wire;
    std::vector<char> plaintext(chunkSize);
    std::size_t received = 0;
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kTotal; sent += chunkSize) {
            std::size_t written = 0;
            SSL_write_ex(pair.client, chunk.data(), chunk.size(), &written);
            BarePair::move(pair.client, pair.server, wire);
            for (std::size_t n = 0; SSL_read_ex(pair.server, plaintext.data(), plaintext.size(), &n) == 1;) {
                received += n;
            }
        }
    }
    if (received != kTotal * static_cast<std::size_t>(state.iterations())) state.SkipWithError("bytes lost");
    state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * state.iterations());
    state.SetLabel(std::string(SSL_get_version(pair.server)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(pair.server)));
}
BENCHMARK(BM_BareTlsBulkTransfer)->Arg(256 * 1024)->Repetitions(bench::kPairRepetitions)->Unit(benchmark::kMillisecond);

void BM_BareTlsHandshake(benchmark::State& state) {
    engineSuite();
    for (auto _ : state) {
        BarePair pair;
        if (!pair.handshake()) {
            state.SkipWithError("handshake failed");
            return;
        }
    }
}
BENCHMARK(BM_BareTlsHandshake)->Repetitions(bench::kPairRepetitions)->Unit(benchmark::kMicrosecond);

const bench::PairRegistration tlsPairs[] = {
    {"BM_TlsEngineBulkTransfer/262144", "BM_BareTlsBulkTransfer/262144",
     "TLS engine pair in memory, 64 MiB in 256 KiB writes / bare OpenSSL"},
    {"BM_TlsEngineHandshake", "BM_BareTlsHandshake", "TLS engine pair, a fresh handshake / bare OpenSSL"},
};

}  // namespace
