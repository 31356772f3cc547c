// Two TLS engines in one thread, in memory: bulk throughput (a guide for payload sockets,
// which aim at about 1.1 GB/s over loopback) and the cost of a fresh engine pair's handshake.

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Network/TlsEngine.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <utility>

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
BENCHMARK(BM_TlsEngineBulkTransfer)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_TlsEngineHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace
