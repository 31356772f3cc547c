#include "Core/Network/TlsEngine.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

namespace orbilane {

const char* toString(TLSRole role) {
    switch (role) {
        case TLSRole::server: return "server";
        case TLSRole::client: return "client";
    }
    return "unknown";
}

namespace {

// OpenSSL's error queue is per thread and shared by every engine on it: start each call
// clean so SSL_get_error reads only our own failure, and leave nothing behind.
struct ErrorQueueScope {
    ErrorQueueScope() { ERR_clear_error(); }
    ~ErrorQueueScope() { ERR_clear_error(); }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// Largest plaintext of one record, and a bound on what a record adds to it.
constexpr std::size_t kMaxRecordPlaintext = 16384;
constexpr std::size_t kRecordOverhead = 64;
// What any record adds at most (header, explicit IV, MAC or tag, padding), for any version
// and cipher the engine may negotiate.
constexpr std::size_t kMaxRecordOverhead = SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD;
// OpenSSL's read buffer for bulk input: many records per read from the caller's memory.
constexpr std::size_t kBulkReadSize = 128 * 1024;

// AES-128-GCM first: the fastest suite on hardware with AES instructions, and every peer
// offers it. A client that puts ChaCha20 first (no AES hardware) still gets ChaCha20.
constexpr const char* kCipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

long bioCtrl(BIO* bio, int command, long, void*) {
    switch (command) {
        // The handshake flushes after each flight; output is already in our buffer.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_WPENDING: return 0;
        default: (void)bio; return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

}  // namespace

// Our own BIO reads from and writes into the engine's buffers directly, which saves the
// extra copy a pair of memory BIOs would cost on every record.
const BIO_METHOD* TlsEngine::bioMethod() {
    static BIO_METHOD* method = [] {
        int index = BIO_get_new_index();
        if (index == -1) return static_cast<BIO_METHOD*>(nullptr);
        BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "orbilane TLS engine");
        if (m == nullptr) return m;
        BIO_meth_set_read_ex(m, &TlsEngine::bioRead);
        BIO_meth_set_write_ex(m, &TlsEngine::bioWrite);
        BIO_meth_set_ctrl(m, &bioCtrl);
        BIO_meth_set_create(m, &bioCreate);
        return m;
    }();
    return method;
}

int TlsEngine::bioRead(BIO* bio, char* data, std::size_t size, std::size_t* readBytes) {
    auto* engine = static_cast<TlsEngine*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::size_t available = engine->inputEnd_ - engine->inputBegin_;
    if (available > 0) {
        std::size_t n = std::min(available, size);
        std::memcpy(data, engine->input_.get() + engine->inputBegin_, n);
        engine->inputBegin_ += n;
        *readBytes = n;
        return 1;
    }
    if (!engine->external_.empty()) {
        std::size_t n = std::min(engine->external_.size(), size);
        std::memcpy(data, engine->external_.data(), n);
        engine->external_ = engine->external_.subspan(n);
        *readBytes = n;
        return 1;
    }
    BIO_set_retry_read(bio);
    *readBytes = 0;
    return 0;
}

int TlsEngine::bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    auto* engine = static_cast<TlsEngine*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *written = size;
    if (engine->out_.data() != nullptr && !engine->outOverflowed_) {
        if (engine->out_.size() - engine->outUsed_ >= size) {
            std::memcpy(engine->out_.data() + engine->outUsed_, data, size);
            engine->outUsed_ += size;
            return 1;
        }
        engine->outOverflowed_ = true;
    }
    engine->output_.append(data, size);
    return 1;
}

int TlsEngine::verifyTrampoline(X509_STORE_CTX* storeContext, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* engine = ssl ? static_cast<TlsEngine*>(SSL_get_app_data(ssl)) : nullptr;
    if (engine == nullptr) {
        X509_STORE_CTX_set_error(storeContext, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return engine->verifyPeer(storeContext) ? 1 : 0;
}

// Replaces X509_verify_cert entirely: the callback alone decides, so self-signed and expired
// certificates pass when it says so, and no trust store is ever consulted.
bool TlsEngine::verifyPeer(X509_STORE_CTX* storeContext) {
    std::vector<X509Ptr> chain;
    // The untrusted set is the chain as the peer sent it, leaf first.
    if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(storeContext)) {
        for (int i = 0; i < sk_X509_num(presented); ++i) {
            X509* certificate = sk_X509_value(presented, i);
            if (certificate != nullptr && X509_up_ref(certificate) == 1) chain.emplace_back(certificate);
        }
    }
    if (chain.empty()) {
        if (X509* leaf = X509_STORE_CTX_get0_cert(storeContext); leaf != nullptr && X509_up_ref(leaf) == 1) {
            chain.emplace_back(leaf);
        }
    }

    bool accepted = false;
    try {
        accepted = verify_(chain);
    } catch (...) {
        accepted = false;
    }
    if (!accepted) {
        X509_STORE_CTX_set_error(storeContext, X509_V_ERR_CERT_REJECTED);
        return false;
    }
    X509_STORE_CTX_set_error(storeContext, X509_V_OK);
    return true;
}

TlsEngine::TlsEngine(TLSRole role, VerifyCallback verify) : role_(role), verify_(std::move(verify)) {}

TlsEngine::~TlsEngine() = default;

Result<std::unique_ptr<TlsEngine>, std::string> TlsEngine::create(TLSRole role, const Identity& identity,
                                                                  VerifyCallback verify) {
    return make(role, &identity, std::move(verify), TestOptions{});
}

Result<std::unique_ptr<TlsEngine>, std::string> TlsEngine::createForTesting(TLSRole role, const Identity& identity,
                                                                            VerifyCallback verify,
                                                                            const TestOptions& options) {
    return make(role, options.withoutIdentity ? nullptr : &identity, std::move(verify), options);
}

Result<std::unique_ptr<TlsEngine>, std::string> TlsEngine::make(TLSRole role, const Identity* identity,
                                                                VerifyCallback verify, const TestOptions& options) {
    ErrorQueueScope errors;
    if (!verify) return unexpected(std::string("no certificate verify callback"));

    std::unique_ptr<SSL_CTX, SslCtxDeleter> context(
        SSL_CTX_new(role == TLSRole::server ? TLS_server_method() : TLS_client_method()));
    if (!context) return unexpected("failed to create TLS context: " + takeOpenSSLErrors());
    SSL_CTX* ctx = context.get();

    if (options.securityLevel) SSL_CTX_set_security_level(ctx, *options.securityLevel);
    const bool oldProtocolsOnly = options.maxProtocolVersion != 0 && options.maxProtocolVersion < TLS1_2_VERSION;
    if (SSL_CTX_set_min_proto_version(ctx, oldProtocolsOnly ? 0 : TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, options.maxProtocolVersion) != 1) {
        return unexpected("failed to set TLS protocol versions: " + takeOpenSSLErrors());
    }

    const char* suites = options.cipherSuites.empty() ? kCipherSuites : options.cipherSuites.c_str();
    if (SSL_CTX_set_ciphersuites(ctx, suites) != 1) {
        return unexpected("failed to set TLS cipher suites: " + takeOpenSSLErrors());
    }
    // Every link and payload socket handshakes afresh; resumption would only add state.
    // As the server our suite order decides, unless the client prefers ChaCha20.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                 SSL_OP_PRIORITIZE_CHACHA);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A write retried from the pending queue may sit at another address. The chain is the
    // host certificate alone, never completed from a store.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);

    SSL_CTX_set_verify(ctx,
                       role == TLSRole::server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                       nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &TlsEngine::verifyTrampoline, nullptr);

    if (identity != nullptr) {
        const std::vector<std::uint8_t>& der = identity->certificate.der();
        if (der.empty()) return unexpected(std::string("failed to load certificate: the host identity has none"));
        if (der.size() > static_cast<std::size_t>(INT_MAX) ||
            SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(der.size()), der.data()) != 1) {
            return unexpected("failed to load certificate: " + takeOpenSSLErrors());
        }
        if (!identity->privateKey) {
            return unexpected(std::string("failed to load private key: the host identity has none"));
        }
        if (SSL_CTX_use_PrivateKey(ctx, identity->privateKey.get()) != 1) {
            return unexpected("failed to load private key: " + takeOpenSSLErrors());
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            return unexpected("private key does not match the certificate: " + takeOpenSSLErrors());
        }
    }

    const BIO_METHOD* method = bioMethod();
    if (method == nullptr) return unexpected("failed to create the engine's BIO: " + takeOpenSSLErrors());

    std::unique_ptr<TlsEngine> engine(new TlsEngine(role, std::move(verify)));
    engine->ssl_.reset(SSL_new(ctx));
    if (!engine->ssl_) return unexpected("failed to create TLS session: " + takeOpenSSLErrors());
    SSL* ssl = engine->ssl_.get();
    SSL_set_app_data(ssl, engine.get());

    BIO* bio = BIO_new(method);
    if (bio == nullptr) return unexpected("failed to create the engine's BIO: " + takeOpenSSLErrors());
    BIO_set_data(bio, engine.get());
    // One BIO for both directions; the session takes the single reference.
    SSL_set_bio(ssl, bio, bio);

    if (role == TLSRole::server) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
    }
    engine->context_ = std::move(context);
    return engine;
}

void TlsEngine::feed(std::span<const std::uint8_t> ciphertext) {
    feed(reinterpret_cast<const char*>(ciphertext.data()), ciphertext.size());
}

void TlsEngine::feed(const char* data, std::size_t size) {
    if (size == 0 || failed_) return;
    std::memcpy(prepareInput(size).data(), data, size);
    commitInput(size);
}

std::span<std::uint8_t> TlsEngine::prepareInput(std::size_t size) {
    const std::size_t live = inputEnd_ - inputBegin_;
    if (live == 0) inputBegin_ = inputEnd_ = 0;
    if (inputCapacity_ - inputEnd_ < size) {
        // Usually only a partial record is left to move.
        if (inputCapacity_ - live >= size) {
            std::memmove(input_.get(), input_.get() + inputBegin_, live);
        } else {
            std::size_t capacity = std::max(live + size, inputCapacity_ * 2);
            auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
            if (live > 0) std::memcpy(grown.get(), input_.get() + inputBegin_, live);
            input_ = std::move(grown);
            inputCapacity_ = capacity;
        }
        inputBegin_ = 0;
        inputEnd_ = live;
    }
    return {input_.get() + inputEnd_, size};
}

void TlsEngine::commitInput(std::size_t size) {
    // A dead engine reads nothing more; its buffer is simply reused.
    if (failed_) {
        inputBegin_ = inputEnd_ = 0;
        return;
    }
    inputEnd_ += std::min(size, inputCapacity_ - inputEnd_);
}

void TlsEngine::fail(std::string error) {
    if (failed_) return;
    failed_ = true;
    error_ = std::move(error);
    pending_.clear();
    pending_.shrink_to_fit();
}

TlsEngine::ProcessResult TlsEngine::result(bool handshakeCompleted) {
    ProcessResult r;
    r.handshakeCompleted = handshakeCompleted;
    if (failed_) {
        r.status = Status::failed;
        r.error = error_;
    } else if (closed_) {
        r.status = Status::closed;
    }
    return r;
}

namespace {

// OpenSSL's queue text for a failed call, or a description when the queue is empty.
std::string failureText(SSL* ssl, int sslError) {
    std::string text = takeOpenSSLErrors("");
    if (text.empty()) {
        text = sslError == SSL_ERROR_SYSCALL ? "TLS stream ended unexpectedly"
                                             : "TLS failure (SSL error " + std::to_string(sslError) + ")";
    }
    long verifyResult = SSL_get_verify_result(ssl);
    if (verifyResult != X509_V_OK) {
        text += " (";
        text += X509_verify_cert_error_string(verifyResult);
        text += ")";
    }
    return text;
}

}  // namespace

bool TlsEngine::advanceHandshake(bool& completedNow) {
    if (handshakeDone_) return true;
    SSL* ssl = ssl_.get();
    int rc = SSL_do_handshake(ssl);
    if (rc != 1) {
        int sslError = SSL_get_error(ssl, rc);
        if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) fail(failureText(ssl, sslError));
        return false;
    }
    handshakeDone_ = true;
    completedNow = true;
    flushPending();
    return !failed_;
}

TlsEngine::ProcessResult TlsEngine::process(std::string& plaintextOut) {
    ErrorQueueScope errors;
    if (failed_) return result(false);
    bool completedNow = false;
    if (!advanceHandshake(completedNow)) return result(completedNow);
    if (!closed_) readAvailable(plaintextOut);
    // A write OpenSSL could not finish (it wanted input first) is retried once input came.
    if (!failed_ && !pending_.empty()) flushPending();
    return result(completedNow);
}

TlsEngine::ReadResult TlsEngine::process(std::span<std::uint8_t> plaintextOut) {
    ErrorQueueScope errors;
    ReadResult read;
    bool completedNow = false;
    if (!failed_ && advanceHandshake(completedNow)) {
        if (!closed_) read.size = readInto(plaintextOut);
        if (!failed_ && !pending_.empty()) flushPending();
    }
    static_cast<ProcessResult&>(read) = result(completedNow);
    return read;
}

void TlsEngine::setInput(std::span<const std::uint8_t> ciphertext) {
    external_ = ciphertext;
    if (bulkReads_) return;
    bulkReads_ = true;
    // OpenSSL then takes as much as its read buffer holds at a time, not record by record.
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_default_read_buffer_len(ssl_.get(), kBulkReadSize);
}

std::size_t TlsEngine::readInto(std::span<std::uint8_t> out) {
    SSL* ssl = ssl_.get();
    std::size_t filled = 0;
    while (filled < out.size()) {
        std::size_t n = 0;
        int rc = SSL_read_ex(ssl, out.data() + filled, out.size() - filled, &n);
        if (rc == 1) {
            filled += n;
            continue;
        }
        int sslError = SSL_get_error(ssl, rc);
        if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) break;
        if (sslError == SSL_ERROR_ZERO_RETURN) {
            closed_ = true;
            break;
        }
        fail(failureText(ssl, sslError));
        break;
    }
    return filled;
}

void TlsEngine::readAvailable(std::string& plaintextOut) {
    // Plaintext never exceeds the ciphertext it came from, so one resize to that bound is
    // normally all the buffer work a call does.
    const std::size_t start = plaintextOut.size();
    std::size_t filled = 0;
    std::size_t capacity = std::max<std::size_t>(
        kMaxRecordPlaintext, (inputEnd_ - inputBegin_) + static_cast<std::size_t>(SSL_pending(ssl_.get())));
    for (;;) {
        plaintextOut.resize(start + capacity);
        auto* room = reinterpret_cast<std::uint8_t*>(plaintextOut.data()) + start + filled;
        const std::size_t n = readInto(std::span<std::uint8_t>(room, capacity - filled));
        filled += n;
        if (filled < capacity || closed_ || failed_) break;
        capacity += std::max(kMaxRecordPlaintext, inputEnd_ - inputBegin_);
    }
    plaintextOut.resize(start + filled);
}

bool TlsEngine::encrypt(std::string_view plaintext) {
    if (plaintext.empty()) return true;
    if (out_.data() == nullptr) {
        output_.reserve(output_.size() + plaintext.size() +
                        (plaintext.size() / kMaxRecordPlaintext + 1) * kRecordOverhead);
    }
    std::size_t written = 0;
    int rc = SSL_write_ex(ssl_.get(), plaintext.data(), plaintext.size(), &written);
    if (rc == 1) return true;
    int sslError = SSL_get_error(ssl_.get(), rc);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
        // OpenSSL keeps its place; the retry must offer the same bytes again.
        if (pending_.data() != plaintext.data()) pending_.assign(plaintext);
        return false;
    }
    fail(failureText(ssl_.get(), sslError));
    return false;
}

bool TlsEngine::flushPending() {
    if (!pending_.empty()) {
        if (!encrypt(pending_)) return false;
        pending_.clear();
    }
    if (shutdownRequested_) SSL_shutdown(ssl_.get());
    return !failed_;
}

void TlsEngine::write(std::string_view plaintext) {
    ErrorQueueScope errors;
    if (failed_ || shutdownRequested_ || plaintext.empty()) return;
    if (!handshakeDone_ || !pending_.empty()) {
        pending_.append(plaintext);
        if (handshakeDone_) flushPending();
        return;
    }
    encrypt(plaintext);
}

std::size_t TlsEngine::writeInto(std::string_view plaintext, std::span<std::uint8_t> out) {
    if (!handshakeDone_ || !pending_.empty() || !output_.empty()) {
        // Records must not overtake what is queued: the ordinary path keeps the order.
        write(plaintext);
        return 0;
    }
    ErrorQueueScope errors;
    if (failed_ || shutdownRequested_ || plaintext.empty()) return 0;
    out_ = out;
    outUsed_ = 0;
    outOverflowed_ = false;
    encrypt(plaintext);
    const std::size_t used = outUsed_;
    out_ = {};
    outUsed_ = 0;
    return used;
}

std::size_t TlsEngine::recordRoom(std::size_t plaintextSize) {
    return plaintextSize + (plaintextSize / kMaxRecordPlaintext + 1) * kMaxRecordOverhead;
}

std::string TlsEngine::takeOutput() {
    std::string out;
    out.swap(output_);
    return out;
}

void TlsEngine::takeOutput(std::string& out) {
    if (out.empty()) {
        out.swap(output_);
        output_.clear();
    } else {
        out.append(output_);
        output_.clear();
    }
}

void TlsEngine::shutdown() {
    ErrorQueueScope errors;
    if (failed_ || shutdownRequested_) return;
    shutdownRequested_ = true;
    // Before the handshake ends close_notify cannot be sent yet; flushPending sends it then.
    if (handshakeDone_ && pending_.empty()) SSL_shutdown(ssl_.get());
}

X509Ptr TlsEngine::peerCertificate() const {
    ErrorQueueScope errors;
    return X509Ptr(SSL_get1_peer_certificate(ssl_.get()));
}

std::string TlsEngine::protocolVersion() const {
    if (!handshakeDone_) return {};
    return SSL_get_version(ssl_.get());
}

std::string TlsEngine::cipherName() const {
    if (!handshakeDone_) return {};
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
    return cipher ? SSL_CIPHER_get_name(cipher) : std::string();
}

}  // namespace orbilane
