// The TLS engine against a peer that sends anything, and two engines over a wire that a
// fuzzer tampers with: a handshake never completes against bytes nobody with the keys wrote,
// a failure is final, the same bytes in other pieces end the same way, and what one side reads
// is always a prefix of what the other wrote (all of it when nothing on the wire was changed).

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Network/TlsEngine.h"
#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

using namespace orbilane;

namespace {

Identity makeIdentity(const char* name) {
    Identity identity;
    identity.privateKey = std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EvpPkeyDeleter{});
    identity.certificate = CertificateUtils::createSelfSignedCertificate(name, identity.privateKey.get(), 3600 * 24).value();
    return identity;
}

const Identity* serverIdentity = nullptr;
const Identity* clientIdentity = nullptr;

bool isPrefix(const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

struct Side {
    std::unique_ptr<TlsEngine> engine;
    std::string plaintext;
    int completions = 0;
    bool failed = false;
    bool closed = false;

    void process() {
        const bool wasFailed = failed;
        const auto result = engine->process(plaintext);
        if (result.handshakeCompleted) ++completions;
        if (result.status == TlsEngine::Status::failed) failed = true;
        if (result.status == TlsEngine::Status::closed) closed = true;
        FUZZ_CHECK(!wasFailed || result.status == TlsEngine::Status::failed);  // final
        FUZZ_CHECK(completions <= 1);
        FUZZ_CHECK(!failed || engine->hasFailed());
    }
};

Side makeSide(TLSRole role, const Identity& identity, bool accept) {
    auto engine = TlsEngine::create(role, identity, [accept](const std::vector<X509Ptr>&) { return accept; });
    if (!engine) std::abort();
    Side side;
    side.engine = std::move(engine).value();
    return side;
}

// One engine fed whatever the input holds, in pieces; then the same bytes at once to another.
void alone(FuzzedDataProvider& input) {
    const TLSRole role = input.ConsumeBool() ? TLSRole::server : TLSRole::client;
    const auto& identity = role == TLSRole::server ? *serverIdentity : *clientIdentity;
    Side pieces = makeSide(role, identity, true);
    Side whole = makeSide(role, identity, true);
    pieces.process();
    whole.process();
    pieces.engine->write("never before the handshake");
    std::string all;
    while (input.remaining_bytes() > 0) {
        const std::string piece = input.ConsumeRandomLengthString(2048);
        all += piece;
        pieces.engine->feed(piece.data(), piece.size());
        pieces.process();
        (void)pieces.engine->takeOutput();
    }
    whole.engine->feed(all.data(), all.size());
    whole.process();
    for (const Side* side : {&pieces, &whole}) {
        FUZZ_CHECK(side->completions == 0 && !side->engine->isHandshakeComplete());
        FUZZ_CHECK(side->plaintext.empty());
    }
    FUZZ_CHECK(pieces.failed == whole.failed && pieces.closed == whole.closed);
    if (pieces.failed) {
        (void)pieces.engine->takeOutput();
        pieces.engine->write("after the end");
        FUZZ_CHECK(!pieces.engine->hasOutput());
    }
}

// What one side sends to the other, as the wire changes it; returns whether the bytes changed.
bool carry(FuzzedDataProvider& input, std::string bytes, Side& to) {
    bool changed = false;
    switch (input.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:  // one byte flipped
            if (!bytes.empty()) {
                const auto at = input.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1);
                bytes[at] = static_cast<char>(bytes[at] ^ input.ConsumeIntegralInRange<int>(1, 255));
                changed = true;
            }
            break;
        case 1:  // lost
            changed = !bytes.empty();
            bytes.clear();
            break;
        case 2:  // cut short
            if (!bytes.empty()) {
                const auto keep = input.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1);
                bytes.resize(keep);
                changed = true;
            }
            break;
        case 3: {  // bytes slipped in
            const std::string extra = input.ConsumeRandomLengthString(64);
            const auto at = input.ConsumeIntegralInRange<std::size_t>(0, bytes.size());
            bytes.insert(at, extra);
            changed = !extra.empty();
            break;
        }
        case 4: {  // delivered in two reads: no change
            const auto cut = input.ConsumeIntegralInRange<std::size_t>(0, bytes.size());
            to.engine->feed(bytes.data(), cut);
            to.process();
            bytes.erase(0, cut);
            break;
        }
        default: break;  // untouched
    }
    to.engine->feed(bytes.data(), bytes.size());
    return changed;
}

void pair(FuzzedDataProvider& input) {
    const bool serverAccepts = input.ConsumeIntegralInRange<int>(0, 7) != 0;
    const bool clientAccepts = input.ConsumeIntegralInRange<int>(0, 7) != 0;
    Side server = makeSide(TLSRole::server, *serverIdentity, serverAccepts);
    Side client = makeSide(TLSRole::client, *clientIdentity, clientAccepts);
    const std::string toServer = input.ConsumeRandomLengthString(3000);
    const std::string toClient = input.ConsumeRandomLengthString(3000);
    client.engine->write(toServer);
    server.engine->write(toClient);

    bool tampered = false;
    client.process();
    for (int round = 0; round < 40; ++round) {
        if (!client.engine->hasOutput() && !server.engine->hasOutput()) break;
        if (client.engine->hasOutput()) tampered |= carry(input, client.engine->takeOutput(), server);
        server.process();
        if (server.engine->hasOutput()) tampered |= carry(input, server.engine->takeOutput(), client);
        client.process();
    }
    FUZZ_CHECK(isPrefix(server.plaintext, toServer));
    FUZZ_CHECK(isPrefix(client.plaintext, toClient));
    // A side that refused its peer never completes nor reads.
    if (!serverAccepts) FUZZ_CHECK(server.completions == 0 && server.plaintext.empty());
    if (!clientAccepts) FUZZ_CHECK(client.completions == 0 && client.plaintext.empty());
    if (!tampered && serverAccepts && clientAccepts) {
        FUZZ_CHECK(server.completions == 1 && client.completions == 1);
        FUZZ_CHECK(server.plaintext == toServer && client.plaintext == toClient);
        FUZZ_CHECK(Certificate::fromX509(client.engine->peerCertificate().get()) == serverIdentity->certificate);
        FUZZ_CHECK(Certificate::fromX509(server.engine->peerCertificate().get()) == clientIdentity->certificate);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    serverIdentity = new Identity(makeIdentity("server-device"));
    clientIdentity = new Identity(makeIdentity("client-device"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // OpenSSL's error queue keeps what a failed parse left until it is read; emptied here, so
    // that no input leaves memory behind for the leak check to chase.
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        pair(input);
    } else {
        alone(input);
    }
    return 0;
}
