#include "payload/TlsPumps.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orbilane::bench {

namespace {

constexpr std::size_t kPiece = 256 * 1024;
// A piece's records: the piece and what sixteen records add to it.
constexpr std::size_t kChunkCapacity = kPiece + 16 * 1024;
constexpr int kQueueDepth = 8;

// Copies `count` bytes of the endless pattern, starting at `position`.
void copyPattern(std::uint64_t position, std::uint8_t* out, std::size_t count) {
    const std::uint8_t* pattern = payloadPattern();
    while (count > 0) {
        const std::size_t offset = static_cast<std::size_t>(position % kPatternSize);
        const std::size_t n = std::min(count, kPatternSize - offset);
        std::memcpy(out, pattern + offset, n);
        out += n;
        position += n;
        count -= n;
    }
}

// A BIO over memory the pump owns: writes append to `out`, reads take from `in`.
struct MemoryTarget {
    std::string* out = nullptr;
    const std::uint8_t* in = nullptr;
    std::size_t inLeft = 0;
};

int memoryWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    auto* target = static_cast<MemoryTarget*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    target->out->append(data, size);
    *written = size;
    return 1;
}

int memoryRead(BIO* bio, char* data, std::size_t size, std::size_t* readBytes) {
    auto* target = static_cast<MemoryTarget*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (target->inLeft == 0) {
        BIO_set_retry_read(bio);
        *readBytes = 0;
        return 0;
    }
    const std::size_t n = std::min(size, target->inLeft);
    std::memcpy(data, target->in, n);
    target->in += n;
    target->inLeft -= n;
    *readBytes = n;
    return 1;
}

long memoryCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int memoryCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO* memoryBio(MemoryTarget* target) {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pump memory");
        BIO_meth_set_write_ex(m, memoryWrite);
        BIO_meth_set_read_ex(m, memoryRead);
        BIO_meth_set_ctrl(m, memoryCtrl);
        BIO_meth_set_create(m, memoryCreate);
        return m;
    }();
    BIO* bio = BIO_new(method);
    BIO_set_data(bio, target);
    return bio;
}

int acceptAny(int, X509_STORE_CTX*) { return 1; }

struct ContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;

Context makeContext(bool server, const PumpIdentity& identity, const std::string& suite) {
    Context context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, suite.c_str());
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_use_certificate(ctx, identity.certificate);
    SSL_CTX_use_PrivateKey(ctx, identity.key);
    // Both sides present certificates, as ours do; any is accepted.
    SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, acceptAny);
    return context;
}

bool sendAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A connected pair on 127.0.0.1, both ends without Nagle, as our sockets are.
bool connectedPair(int& serverFd, int& clientFd) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    clientFd = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = ok && ::connect(clientFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    serverFd = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    if (serverFd < 0) {
        if (clientFd >= 0) ::close(clientFd);
        return false;
    }
    int one = 1;
    ::setsockopt(serverFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(clientFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
}

// Reads plaintext until close_notify; false on any other end.
bool readToEnd(SSL* ssl, std::vector<std::uint8_t>& buffer, std::uint64_t& received) {
    for (;;) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &n) == 1) {
            received += n;
            continue;
        }
        return SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
    }
}

// MARK: - Batched

bool batchedSender(SSL_CTX* context, int fd, std::uint64_t size) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_accept(ssl) == 1;
    std::string records;
    records.reserve(kChunkCapacity);
    MemoryTarget target{&records};
    if (ok) SSL_set0_wbio(ssl, memoryBio(&target));
    std::vector<std::uint8_t> plaintext(kPiece);
    for (std::uint64_t sent = 0; ok && sent < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - sent));
        copyPattern(sent, plaintext.data(), n);
        std::size_t written = 0;
        records.clear();
        ok = SSL_write_ex(ssl, plaintext.data(), n, &written) == 1 && sendAll(fd, records.data(), records.size());
        sent += n;
    }
    if (ok) {
        records.clear();
        SSL_shutdown(ssl);
        ok = sendAll(fd, records.data(), records.size());
        ::shutdown(fd, SHUT_WR);
    }
    SSL_free(ssl);
    return ok;
}

bool batchedReceiver(SSL_CTX* context, int fd, std::uint64_t size) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_read_ahead(ssl, 1);
    SSL_set_default_read_buffer_len(ssl, kPiece);
    std::uint64_t received = 0;
    std::vector<std::uint8_t> buffer(kPiece);
    const bool ok = SSL_connect(ssl) == 1 && readToEnd(ssl, buffer, received);
    SSL_free(ssl);
    return ok && received == size;
}

// MARK: - Pipelined

struct Chunk {
    std::string bytes;
    std::size_t size = 0;
    bool last = false;
};

// A blocking queue of chunks between the two threads of one side.
class ChunkQueue {
public:
    void push(Chunk* chunk) {
        {
            std::lock_guard lock(mutex_);
            chunks_.push_back(chunk);
        }
        ready_.notify_one();
    }
    Chunk* pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !chunks_.empty(); });
        Chunk* chunk = chunks_.front();
        chunks_.pop_front();
        return chunk;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Chunk*> chunks_;
};

struct Side {
    Side() {
        for (auto& chunk : chunks) {
            chunk.bytes.reserve(kChunkCapacity);
            free.push(&chunk);
        }
    }
    Chunk chunks[kQueueDepth];
    ChunkQueue free;
    ChunkQueue full;
};

bool pipelinedSender(SSL_CTX* context, int fd, std::uint64_t size) {
    Side side;
    std::atomic<bool> socketOk{true};
    std::thread socketThread([&] {
        for (;;) {
            Chunk* chunk = side.full.pop();
            if (socketOk && !sendAll(fd, chunk->bytes.data(), chunk->bytes.size())) socketOk = false;
            const bool last = chunk->last;
            side.free.push(chunk);
            if (last) break;
        }
        ::shutdown(fd, SHUT_WR);
    });

    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_accept(ssl) == 1;
    MemoryTarget target;
    if (ok) SSL_set0_wbio(ssl, memoryBio(&target));
    std::vector<std::uint8_t> plaintext(kPiece);
    for (std::uint64_t sent = 0; ok && sent < size && socketOk;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - sent));
        copyPattern(sent, plaintext.data(), n);
        Chunk* chunk = side.free.pop();
        chunk->bytes.clear();
        target.out = &chunk->bytes;
        std::size_t written = 0;
        ok = SSL_write_ex(ssl, plaintext.data(), n, &written) == 1;
        side.full.push(chunk);
        sent += n;
    }
    Chunk* last = side.free.pop();
    last->bytes.clear();
    last->last = true;
    target.out = &last->bytes;
    if (ok) SSL_shutdown(ssl);
    side.full.push(last);
    socketThread.join();
    SSL_free(ssl);
    return ok && socketOk;
}

bool pipelinedReceiver(SSL_CTX* context, int fd, std::uint64_t size) {
    Side side;
    for (auto& chunk : side.chunks) chunk.bytes.resize(kChunkCapacity);
    std::promise<bool> secured;
    std::thread socketThread([&, handshake = secured.get_future()]() mutable {
        if (!handshake.get()) return;
        for (;;) {
            Chunk* chunk = side.free.pop();
            const ssize_t n = ::recv(fd, chunk->bytes.data(), chunk->bytes.size(), 0);
            chunk->size = n > 0 ? static_cast<std::size_t>(n) : 0;
            chunk->last = n <= 0;
            side.full.push(chunk);
            if (n <= 0) break;
        }
    });

    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_default_read_buffer_len(ssl, kPiece);
    const bool connected = SSL_connect(ssl) == 1;
    // Without read-ahead the handshake read nothing past its last record; from here on the
    // socket thread reads the socket, and OpenSSL takes its chunks in big pieces.
    MemoryTarget target;
    if (connected) {
        SSL_set0_rbio(ssl, memoryBio(&target));
        SSL_set_read_ahead(ssl, 1);
    }
    secured.set_value(connected);
    std::uint64_t received = 0;
    bool closeNotify = false;
    std::vector<std::uint8_t> buffer(kPiece);
    for (bool last = !connected; !last;) {
        Chunk* chunk = side.full.pop();
        last = chunk->last;
        target.in = reinterpret_cast<const std::uint8_t*>(chunk->bytes.data());
        target.inLeft = chunk->size;
        for (;;) {
            std::size_t n = 0;
            if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &n) == 1) {
                received += n;
                continue;
            }
            const int error = SSL_get_error(ssl, 0);
            if (error == SSL_ERROR_ZERO_RETURN) closeNotify = true;
            if (error != SSL_ERROR_WANT_READ) last = true;
            break;
        }
        side.free.push(chunk);
    }
    socketThread.join();
    SSL_free(ssl);
    return closeNotify && received == size;
}

}  // namespace

const std::uint8_t* payloadPattern() {
    static const std::vector<std::uint8_t> pattern = [] {
        std::vector<std::uint8_t> bytes(kPatternSize);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
        return bytes;
    }();
    return pattern.data();
}

bool runPumps(PumpKind kind, const PumpSetup& setup, int count, std::uint64_t size) {
    payloadPattern();
    const Context server = makeContext(true, setup.server, setup.suite);
    const Context client = makeContext(false, setup.client, setup.suite);
    std::vector<std::pair<int, int>> connections;
    for (int i = 0; i < count; ++i) {
        int serverFd = -1;
        int clientFd = -1;
        if (!connectedPair(serverFd, clientFd)) return false;
        connections.emplace_back(serverFd, clientFd);
    }
    std::atomic<bool> allOk{true};
    std::vector<std::thread> threads;
    for (const auto& [serverFd, clientFd] : connections) {
        threads.emplace_back([&, fd = serverFd] {
            const bool ok = kind == PumpKind::batched ? batchedSender(server.get(), fd, size)
                                                      : pipelinedSender(server.get(), fd, size);
            if (!ok) allOk = false;
        });
        threads.emplace_back([&, fd = clientFd] {
            const bool ok = kind == PumpKind::batched ? batchedReceiver(client.get(), fd, size)
                                                      : pipelinedReceiver(client.get(), fd, size);
            if (!ok) allOk = false;
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& [serverFd, clientFd] : connections) {
        ::close(serverFd);
        ::close(clientFd);
    }
    return allOk;
}

}  // namespace orbilane::bench
