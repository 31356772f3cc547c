// Payload transfer throughput and memory, as a whole program: an upload task serves a
// generated payload on loopback, a download task fetches it into a stream that discards, and
// the run prints MiB/s and the process's peak resident memory. In the same run a bare OpenSSL
// pump (TLS 1.3, the cipher suite our tasks negotiate, one thread per side, 256 KiB
// SSL_write/SSL_read over loopback TCP, nothing else) moves the same bytes: the physical limit
// of this machine, against which ours is given as a ratio.
//
// It binds the payload ports on every address, so run it in a private network namespace:
//   unshare --net -- bash -c 'ip link set lo up && ./build-release/bench/payload_transfer_bench'
// (unshare --map-root-user --net when not root). It refuses to run while any interface other
// than loopback exists. Arguments: payload sizes in MiB (default: 1024 4096).
//
// Goals: ours / bare >= 0.85; peak resident memory under 64 MiB whatever the size.

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Payload/DownloadTask.h"
#include "Core/Network/EventLoopGroup.h"
#include "Core/Network/TlsEngine.h"
#include "Core/Payload/PayloadPortRegistry.h"
#include "Core/Utils/Streams.h"
#include "Core/Payload/UploadTask.h"
#include "Platform/Log.h"
#include "Platform/RunLoopMainQueue.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace orbilane;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

bool onlyLoopbackInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool onlyLoopback = true;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if ((entry->ifa_flags & IFF_LOOPBACK) == 0) onlyLoopback = false;
    }
    freeifaddrs(list);
    return onlyLoopback;
}

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

Identity makeIdentity(const char* name) {
    Identity identity;
    identity.privateKey.reset(EVP_RSA_gen(2048), EvpPkeyDeleter{});
    auto certificate = CertificateUtils::createSelfSignedCertificate(name, identity.privateKey.get(), 86400);
    if (certificate) identity.certificate = *certificate;
    return identity;
}

// `size` bytes copied out of a 1 MiB pattern: the one copy a file's page cache would cost.
class PatternInputStream final : public InputStream {
public:
    explicit PatternInputStream(std::uint64_t size) : size_(size), pattern_(MiB) {
        for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    }
    void open() override { open_ = true; }
    void close() override { open_ = false; }
    std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) override {
        if (!open_) return -1;
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, size_ - position_));
        std::size_t done = 0;
        while (done < count) {
            const std::size_t offset = (position_ + done) % pattern_.size();
            const std::size_t n = std::min(count - done, pattern_.size() - offset);
            std::memcpy(buffer + done, pattern_.data() + offset, n);
            done += n;
        }
        position_ += count;
        return static_cast<std::ptrdiff_t>(count);
    }
    bool hasBytesAvailable() const override { return open_ && position_ < size_; }
    std::optional<std::string> streamError() const override { return std::nullopt; }

private:
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> pattern_;
    bool open_ = false;
};

struct Outcome {
    bool ok = false;
    double seconds = 0;
};

struct Recorder : UploadTaskDelegate, DownloadTaskDelegate {
    explicit Recorder(RunLoopMainQueue& queue) : queue(queue) {}
    void uploadTaskFinished(const std::shared_ptr<UploadTask>&, bool success) override {
        upload = success;
        ++done;
        if (done == 2) queue.stop();
    }
    void downloadTaskFinished(const std::shared_ptr<PayloadDownload>&, bool success) override {
        download = success;
        ++done;
        if (done == 2) queue.stop();
    }
    RunLoopMainQueue& queue;
    int done = 0;
    bool upload = false;
    bool download = false;
};

// Our tasks, end to end: create both, start, and wait for both delegates.
Outcome runTasks(std::uint64_t size, const Identity& host, const Identity& peer,
                 const std::shared_ptr<RunLoopMainQueue>& main, const std::shared_ptr<PayloadLoopPool>& sendLoop,
                 const std::shared_ptr<PayloadLoopPool>& receiveLoop, const std::shared_ptr<EventLoopGroup>& writeLoop) {
    auto recorder = std::make_shared<Recorder>(*main);
    auto sink = std::make_shared<DiscardingOutputStream>();
    const auto start = std::chrono::steady_clock::now();

    DataPacket outgoing("kdeconnect.share.request", Json::object());
    outgoing.payload = std::make_shared<PatternInputStream>(size);
    outgoing.payloadSize = static_cast<std::int64_t>(size);
    auto upload = UploadTask::create(outgoing, host, peer.certificate, sendLoop, main);
    if (!upload) return {};
    upload->setDelegate(recorder);

    DataPacket incoming("kdeconnect.share.request", Json::object());
    incoming.payloadInfo = upload->payloadInfo();
    incoming.payloadSize = static_cast<std::int64_t>(size);
    auto download = DownloadTask::create(incoming, "127.0.0.1", peer, host.certificate, receiveLoop,
                                         writeLoop->context().get_executor(), main);
    if (!download) return {};
    download->setDelegate(recorder);
    download->start(sink);

    main->restart();
    main->run();
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {recorder->upload && recorder->download && sink->count() == size, elapsed};
}

// The name of the suite our engines agree on with the library's defaults.
std::string negotiatedSuite(const Identity& host, const Identity& peer) {
    auto accept = [](const std::vector<X509Ptr>&) { return true; };
    auto server = TlsEngine::create(TLSRole::server, host, accept);
    auto client = TlsEngine::create(TLSRole::client, peer, accept);
    if (!server || !client) return {};
    std::string plaintext;
    for (int round = 0; round < 10; ++round) {
        client.value()->process(plaintext);
        std::string wire = client.value()->takeOutput();
        server.value()->feed(wire.data(), wire.size());
        server.value()->process(plaintext);
        wire = server.value()->takeOutput();
        client.value()->feed(wire.data(), wire.size());
    }
    return server.value()->cipherName();
}

// The bare pump: OpenSSL over plain blocking sockets, one thread per side.
// With `readAhead` the receiver reads up to 256 KiB of records per system call instead of
// one record header and body at a time: the pump tuned as far as OpenSSL allows.
Outcome runBarePump(std::uint64_t size, const Identity& host, const Identity& peer, const std::string& suite,
                    bool readAhead) {
    SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* context : {serverContext, clientContext}) {
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(context, suite.c_str());
    }
    SSL_CTX_use_certificate_ASN1(serverContext, static_cast<int>(host.certificate.der().size()),
                                 host.certificate.der().data());
    SSL_CTX_use_PrivateKey(serverContext, host.privateKey.get());
    SSL_CTX_use_certificate_ASN1(clientContext, static_cast<int>(peer.certificate.der().size()),
                                 peer.certificate.der().data());
    SSL_CTX_use_PrivateKey(clientContext, peer.privateKey.get());
    if (readAhead) {
        SSL_CTX_set_read_ahead(clientContext, 1);
        SSL_CTX_set_default_read_buffer_len(clientContext, 256 * 1024);
    }

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    std::atomic<bool> serverOk{false};
    constexpr std::size_t kChunk = 256 * 1024;
    const auto start = std::chrono::steady_clock::now();
    // The server sends, as an upload does; the client receives.
    std::thread sender([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL* ssl = SSL_new(serverContext);
        SSL_set_fd(ssl, fd);
        std::vector<char> chunk(kChunk, 'x');
        bool ok = SSL_accept(ssl) == 1;
        for (std::uint64_t sent = 0; ok && sent < size;) {
            const int n = SSL_write(ssl, chunk.data(), static_cast<int>(std::min<std::uint64_t>(kChunk, size - sent)));
            ok = n > 0;
            if (ok) sent += static_cast<std::uint64_t>(n);
        }
        if (ok) SSL_shutdown(ssl);
        serverOk = ok;
        SSL_free(ssl);
        ::close(fd);
    });
    bool clientOk = false;
    std::thread receiver([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SSL* ssl = SSL_new(clientContext);
        SSL_set_fd(ssl, fd);
        std::vector<char> buffer(kChunk);
        std::uint64_t received = 0;
        if (SSL_connect(ssl) == 1) {
            for (;;) {
                const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) break;
                received += static_cast<std::uint64_t>(n);
            }
        }
        clientOk = received == size;
        SSL_free(ssl);
        ::close(fd);
    });
    sender.join();
    receiver.join();
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(listener);
    SSL_CTX_free(serverContext);
    SSL_CTX_free(clientContext);
    return {serverOk && clientOk, elapsed};
}

constexpr int kRounds = 3;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double mibPerSecond(std::uint64_t size, double seconds) {
    return seconds > 0 ? static_cast<double>(size) / MiB / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!onlyLoopbackInterfaces()) {
        std::fprintf(stderr,
                     "payload_transfer_bench: interfaces other than loopback exist; run it in a private network "
                     "namespace:\n  unshare --net -- bash -c 'ip link set lo up && %s'\n",
                     argv[0]);
        return 2;
    }
    std::vector<std::uint64_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10) * MiB);
    if (sizes.empty()) sizes = {1024 * MiB, 4096 * MiB};

    Log::setMinimumLevel(LogLevel::error);
    const Identity host = makeIdentity("bench-host");
    const Identity peer = makeIdentity("bench-peer");
    const std::string suite = negotiatedSuite(host, peer);

    auto main = std::make_shared<RunLoopMainQueue>();
    MainQueue::setMain(main);
    auto writeLoop = std::make_shared<EventLoopGroup>("bench-write");
    auto sendLoop = PayloadLoopPool::create();
    auto receiveLoop = sendLoop;

    std::printf("Payload transfer over loopback, TLS 1.3 %s\n", suite.c_str());
    std::printf("ours: upload task -> download task, discarding sink\n");
    std::printf("bare: OpenSSL over blocking sockets, 2 threads, 256 KiB SSL_write/SSL_read\n");
    std::printf("tuned: bare, the receiver with read-ahead into a 256 KiB buffer\n");
    std::printf("Each size runs %d rounds, the three alternating; medians are shown.\n\n", kRounds);
    std::printf("%-10s %10s %13s %10s %10s %12s %12s\n", "payload", "ours MiB/s", "peak RSS MiB", "bare MiB/s",
                "ours/bare", "tuned MiB/s", "ours/tuned");
    bool allOk = true;
    for (std::uint64_t size : sizes) {
        std::vector<double> oursRates;
        std::vector<double> bareRates;
        std::vector<double> tunedRates;
        bool ok = true;
        double rss = 0;
        for (int round = 0; round < kRounds; ++round) {
            const Outcome ours = runTasks(size, host, peer, main, sendLoop, receiveLoop, writeLoop);
            // Read before the pumps run, so the figure is that of our tasks.
            rss = peakRssMiB();
            const Outcome bare = runBarePump(size, host, peer, suite, false);
            const Outcome tuned = runBarePump(size, host, peer, suite, true);
            ok = ok && ours.ok && bare.ok && tuned.ok;
            oursRates.push_back(mibPerSecond(size, ours.seconds));
            bareRates.push_back(mibPerSecond(size, bare.seconds));
            tunedRates.push_back(mibPerSecond(size, tuned.seconds));
        }
        const double oursRate = median(oursRates);
        const double bareRate = median(bareRates);
        const double tunedRate = median(tunedRates);
        std::printf("%-10s %10.0f %13.1f %10.0f %10.3f %12.0f %12.3f%s\n",
                    (std::to_string(size / MiB) + " MiB").c_str(), oursRate, rss, bareRate,
                    bareRate > 0 ? oursRate / bareRate : 0.0, tunedRate, tunedRate > 0 ? oursRate / tunedRate : 0.0,
                    ok ? "" : "  (transfer FAILED)");
        std::fflush(stdout);
        allOk = allOk && ok;
    }
    std::printf("\nGoals: ours/bare >= 0.85; peak RSS (the process's, read after our transfers) < 64 MiB.\n");

    writeLoop->shutdown();
    receiveLoop->shutdown();
    sendLoop->shutdown();
    main->restart();
    return allOk ? 0 : 1;
}
