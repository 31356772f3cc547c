#pragma once
// The baselines of the payload benchmark: OpenSSL moving the same bytes over loopback TCP
// with nothing of ours in the way, in the two designs a performance engineer would write.
//
//   batched    one thread per side. The sender encrypts 256 KiB of plaintext per SSL_write
//              into memory and hands all its records to one send(); the receiver lets OpenSSL
//              read the socket itself, up to 256 KiB per recv() (read-ahead), and reads the
//              plaintext back in 256 KiB pieces.
//   pipelined  two threads per side, so that encryption and the socket overlap. The sender's
//              crypto thread encrypts 256 KiB pieces into chunks that its socket thread sends;
//              the receiver's socket thread reads 256 KiB chunks that its crypto thread
//              decrypts. Up to 8 chunks wait between the two threads of a side.
//
// Both speak TLS 1.3 with the suite and certificates our tasks use, and each sender copies
// its plaintext out of a 1 MiB pattern first: the one copy our upload pays to read its stream.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

namespace orbilane::bench {

enum class PumpKind { batched, pipelined };

struct PumpIdentity {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
};

struct PumpSetup {
    PumpIdentity server;
    PumpIdentity client;
    // An OpenSSL TLS 1.3 suite name, e.g. "TLS_AES_128_GCM_SHA256".
    std::string suite;
};

// Moves `count` payloads of `size` bytes at once, each over a connection of its own; true
// when every byte arrived and every stream ended with close_notify.
bool runPumps(PumpKind kind, const PumpSetup& setup, int count, std::uint64_t size);

// The 1 MiB pattern both the pumps and our benchmark stream copy their plaintext from.
const std::uint8_t* payloadPattern();
constexpr std::size_t kPatternSize = 1024 * 1024;

}  // namespace orbilane::bench
