#pragma once
// TLS over memory: the owner feeds ciphertext read from its socket, takes the ciphertext the
// engine produces and sends it. No I/O here, so a live plain stream can be upgraded in place
// and bytes already read past the identity line go straight into the handshake.

#include "Core/Configuration/Certificate.h"
#include "Core/Utils/Result.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

// The side that opened the TCP stream is the server.
enum class TLSRole { server, client };

const char* toString(TLSRole role);

class TlsEngine {
public:
    // Sees the chain the peer presented (leaf first, each an own reference) and decides alone
    // whether to accept it: no trust roots, dates or names are checked by the library.
    using VerifyCallback = std::function<bool(const std::vector<X509Ptr>& chain)>;

    enum class Status {
        ok,      // nothing went wrong; more input may be needed
        closed,  // the peer sent close_notify
        failed,  // handshake or record failure; the engine is dead
    };

    struct ProcessResult {
        Status status = Status::ok;
        // True in exactly one call: the one in which the handshake finished.
        bool handshakeCompleted = false;
        // OpenSSL's text when status is failed.
        std::string error;
    };

    // Seams for tests that need a peer the production configuration never builds.
    struct TestOptions {
        // No certificate and no key at all (a client that presents none).
        bool withoutIdentity = false;
        // A protocol version cap such as TLS1_1_VERSION; 0 keeps the library's maximum.
        // A cap below TLS 1.2 also lowers the minimum so the engine can still speak.
        int maxProtocolVersion = 0;
        // OpenSSL's security level; old protocol versions need 0.
        std::optional<int> securityLevel;
    };

    static Result<std::unique_ptr<TlsEngine>, std::string> create(TLSRole role, const Identity& identity,
                                                                  VerifyCallback verify);
    static Result<std::unique_ptr<TlsEngine>, std::string> createForTesting(TLSRole role,
                                                                            const Identity& identity,
                                                                            VerifyCallback verify,
                                                                            const TestOptions& options);

    ~TlsEngine();
    TlsEngine(const TlsEngine&) = delete;
    TlsEngine& operator=(const TlsEngine&) = delete;

    TLSRole role() const { return role_; }

    // Ciphertext from the peer, kept until process() consumes it.
    void feed(std::span<const std::uint8_t> ciphertext);
    void feed(const char* data, std::size_t size);
    // The same without a copy: read the socket straight into prepareInput(n) (valid until the
    // next call on the engine), then commitInput() with the count read.
    std::span<std::uint8_t> prepareInput(std::size_t size);
    void commitInput(std::size_t size);

    // Drives the handshake and appends every decrypted byte now available to plaintextOut.
    // Call it once right after creation too: the client's first flight appears as output.
    ProcessResult process(std::string& plaintextOut);

    // Encrypts into the output. Before the handshake completes the data is queued and sent
    // as soon as it does. Ignored after shutdown() or a failure.
    void write(std::string_view plaintext);

    bool hasOutput() const { return !output_.empty(); }
    std::size_t outputSize() const { return output_.size(); }
    // All ciphertext produced so far, to send in order. Moves the buffer out, no copy.
    std::string takeOutput();
    // Appends the ciphertext to `out` (swaps when `out` is empty).
    void takeOutput(std::string& out);

    // Queues close_notify (after any data written before). Further writes are ignored.
    void shutdown();

    bool isHandshakeComplete() const { return handshakeDone_; }
    bool hasFailed() const { return failed_; }
    // The peer's leaf certificate once presented, else null.
    X509Ptr peerCertificate() const;
    // For logs, e.g. "TLSv1.3" and "TLS_AES_256_GCM_SHA384"; empty before the handshake.
    std::string protocolVersion() const;
    std::string cipherName() const;

private:
    struct SslCtxDeleter {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    struct SslDeleter {
        void operator()(SSL* s) const { SSL_free(s); }
    };

    TlsEngine(TLSRole role, VerifyCallback verify);

    static Result<std::unique_ptr<TlsEngine>, std::string> make(TLSRole role, const Identity* identity,
                                                                VerifyCallback verify, const TestOptions& options);
    static int verifyTrampoline(X509_STORE_CTX* storeContext, void* arg);
    static int bioRead(BIO* bio, char* data, std::size_t size, std::size_t* readBytes);
    static int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written);
    static const BIO_METHOD* bioMethod();

    bool verifyPeer(X509_STORE_CTX* storeContext);
    void fail(std::string error);
    // Writes plaintext; what OpenSSL cannot take yet stays in pending_.
    bool encrypt(std::string_view plaintext);
    bool flushPending();
    void readAvailable(std::string& plaintextOut);
    ProcessResult result(bool handshakeCompleted);

    TLSRole role_;
    VerifyCallback verify_;
    std::unique_ptr<SSL_CTX, SslCtxDeleter> context_;
    std::unique_ptr<SSL, SslDeleter> ssl_;

    // Ciphertext fed and not yet read by OpenSSL: input_[inputBegin_, inputEnd_). Not a
    // std::string so that preparing room for a socket read does not clear it first.
    std::unique_ptr<std::uint8_t[]> input_;
    std::size_t inputCapacity_ = 0;
    std::size_t inputBegin_ = 0;
    std::size_t inputEnd_ = 0;
    std::string output_;
    // Plaintext waiting for the handshake (or for OpenSSL to accept it).
    std::string pending_;

    bool handshakeDone_ = false;
    bool shutdownRequested_ = false;
    bool closed_ = false;
    bool failed_ = false;
    std::string error_;
};

}  // namespace orbilane
