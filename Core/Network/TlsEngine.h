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
        // TLS 1.3 suites in the order of preference; empty keeps the engine's own.
        std::string cipherSuites;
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

    struct ReadResult : ProcessResult {
        // Plaintext bytes put at the front of the span.
        std::size_t size = 0;
    };
    // The same into memory the caller owns, which is neither cleared nor grown: reading stops
    // when the span is full (call again for the rest) or when no more input is ready.
    ReadResult process(std::span<std::uint8_t> plaintextOut);

    // Ciphertext in memory the caller keeps, for bulk transfers: OpenSSL takes it from there
    // once the fed bytes are used up, as many records at a time as its read buffer holds, with
    // no copy into the engine first. The span is used until the next call that sets it;
    // inputLeft() is what the calls since did not take.
    void setInput(std::span<const std::uint8_t> ciphertext);
    std::size_t inputLeft() const { return external_.size(); }

    // Encrypts into the output. Before the handshake completes the data is queued and sent
    // as soon as it does. Ignored after shutdown() or a failure.
    void write(std::string_view plaintext);

    // Encrypts like write() once the handshake is complete, putting the records into `out`
    // instead of the engine's output; returns their size. Whatever does not fit (with
    // recordRoom(plaintext.size()) bytes of room, nothing) is kept as output. Output already
    // waiting must be taken first: it goes out before these records.
    std::size_t writeInto(std::string_view plaintext, std::span<std::uint8_t> out);
    // Room the records of `plaintextSize` bytes take at most, whatever the cipher.
    static std::size_t recordRoom(std::size_t plaintextSize);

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
    // For logs, e.g. "TLSv1.3" and "TLS_AES_128_GCM_SHA256"; empty before the handshake.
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
    std::size_t readInto(std::span<std::uint8_t> out);
    // Drives the handshake; false when there is nothing more to do in this call.
    bool advanceHandshake(bool& completedNow);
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
    // writeInto()'s destination while it runs: out_[0, outUsed_). Once a record did not fit,
    // the rest of that call goes to output_ to keep the order.
    std::span<std::uint8_t> out_;
    std::size_t outUsed_ = 0;
    bool outOverflowed_ = false;
    std::span<const std::uint8_t> external_;
    bool bulkReads_ = false;
    // Plaintext waiting for the handshake (or for OpenSSL to accept it).
    std::string pending_;

    bool handshakeDone_ = false;
    bool shutdownRequested_ = false;
    bool closed_ = false;
    bool failed_ = false;
    std::string error_;
};

}  // namespace orbilane
