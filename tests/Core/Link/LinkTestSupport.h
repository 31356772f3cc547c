#pragma once
// Pieces for link tests: a delegate that records every call in one ordered log, a host (its
// configuration and the transport's two roles), and a raw peer that speaks lines and TLS by
// hand over loopback, so a test can play peers our own links never are (old protocol
// versions, wrong identities, floods, silence).

#include "Core/Link/Connection.h"

#include "Core/Configuration/Configuration.h"
#include "Core/Network/TlsEngine.h"
#include "LinkSetup.h"
#include "MemoryKeychain.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbilane::testing {

// Every delegate call, on the main queue, as one line in call order: "state:Open",
// "sent:<type>:<uploadedPayload>", "read:<type>", "capacity", "request",
// "failed:<failure>", "pairing:<status>". Completions given by tests may add their own lines.
struct RecordingDelegate : ConnectionDelegate, ConnectionPairingDelegate {
    std::vector<std::string> events;
    std::vector<DataPacket> received;

    void connectionDidSwitchToState(const std::shared_ptr<Connection>&, Connection::State state) override {
        events.push_back(std::string("state:") + toString(state));
    }
    void connectionDidSendPacket(const std::shared_ptr<Connection>&, const DataPacket& packet,
                                 bool uploadedPayload) override {
        // Our own identity inside TLS may be reported after the link opened, to whichever
        // delegate it has by then; it belongs to setting the link up, not to the test.
        if (packet.type == DataPacket::identityPacketType) return;
        events.push_back("sent:" + packet.type + ":" + std::to_string(uploadedPayload));
    }
    void connectionDidReadPacket(const std::shared_ptr<Connection>&, const DataPacket& packet) override {
        events.push_back("read:" + packet.type);
        received.push_back(packet);
    }
    void connectionCapacityChanged(const std::shared_ptr<Connection>&) override { events.push_back("capacity"); }
    void connectionReceivedPairingRequest(std::shared_ptr<Connection>, PairingRequest) override {
        events.push_back("request");
    }
    void connectionPairingFailed(std::shared_ptr<Connection>, PairingFailure failure) override {
        events.push_back("failed:" + describe(failure));
    }
    void connectionPairingStatusChanged(std::shared_ptr<Connection>, PairingStatus status) override {
        events.push_back(std::string("pairing:") + toString(status));
    }

    std::size_t count(const std::string& event) const {
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }
    bool has(const std::string& event) const { return count(event) > 0; }
    // The events without send reports, whose timing against the rest depends on the wire.
    std::vector<std::string> notices() const {
        std::vector<std::string> result;
        std::copy_if(events.begin(), events.end(), std::back_inserter(result),
                     [](const std::string& event) { return event.rfind("sent:", 0) != 0; });
        return result;
    }
};

inline std::shared_ptr<Configuration> makeConfiguration() {
    auto config = std::make_shared<Configuration>(
        std::make_shared<UserDefaults>(),
        Configuration::Environment{std::make_shared<MemoryKeychain>(), nullptr, nullptr});
    (void)config->hostCertificate();  // the key is made now, not in the middle of a handshake
    return config;
}

// Stores `certificate` for `deviceId` as pairing does; `paired` marks the record paired too.
inline void storePeer(Configuration& config, const std::string& deviceId, const Certificate& certificate,
                      bool paired = true) {
    auto record = config.deviceConfig(deviceId);
    record->setCertificate(certificate);
    record->setIsPaired(paired);
}

inline SocketAddress loopback(std::uint16_t port) {
    auto address = SocketAddress::fromIPv4("127.0.0.1").value();
    address.setPort(port);
    return address;
}

// One of our hosts: its configuration and the transport roles. Each link that opens gets its
// own recorder as delegate and pairing delegate; links that close before opening are noted.
struct Host {
    std::shared_ptr<Configuration> config = makeConfiguration();
    std::shared_ptr<LinkSetup> setup;
    std::vector<std::shared_ptr<Connection>> opened;
    std::vector<std::shared_ptr<RecordingDelegate>> recorders;
    std::vector<std::weak_ptr<Connection>> closedBeforeOpen;

    explicit Host(std::shared_ptr<EventLoopGroup> group) {
        setup = std::make_shared<LinkSetup>(config, std::move(group));
        setup->setOpenHandler([this](const std::shared_ptr<Connection>& connection) {
            auto recorder = std::make_shared<RecordingDelegate>();
            connection->setDelegate(recorder);
            connection->setPairingDelegate(recorder);
            opened.push_back(connection);
            recorders.push_back(recorder);
        });
        setup->setClosedHandler([this](const std::shared_ptr<Connection>& connection) {
            closedBeforeOpen.push_back(connection);
        });
    }

    std::string id() const { return config->hostDeviceId(); }
    Certificate certificate() const { return config->hostCertificate()->certificate; }
    DataPacket identityPacket() const { return DataPacket::identityPacket(*config); }
    // The last link that opened, and its recorder.
    std::shared_ptr<Connection> link() const { return opened.back(); }
    RecordingDelegate& events() const { return *recorders.back(); }
    void closeAll() {
        for (auto& link : opened) link->close();
    }
};

// A peer driven by hand on its own thread: it listens or connects once, sends what the test
// gives it (through TLS once started) and records every line it receives, before and after
// TLS. Its identity comes from a configuration of its own, with keys overridden as asked.
class RawPeer {
public:
    struct Line {
        bool overTls;
        std::string text;
    };

    // A peer with a configuration of its own, or with `config` (whose key it then shares).
    explicit RawPeer(Json identityOverrides = nullptr, std::shared_ptr<Configuration> config = nullptr)
        : config_(config ? std::move(config) : makeConfiguration()),
          identity_(*config_->hostCertificate()),
          identityPacket_(DataPacket::identityPacket(std::move(identityOverrides), *config_)),
          work_(asio::make_work_guard(io_)),
          socket_(io_) {
        thread_ = std::thread([this] { io_.run(); });
    }

    ~RawPeer() {
        asio::post(io_, [this] {
            std::error_code ignored;
            if (acceptor_) acceptor_->close(ignored);
            socket_.close(ignored);
            io_.stop();
        });
        thread_.join();
    }

    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::string id() const { return identityPacket_.getDeviceId().value(); }
    const Certificate& certificate() const { return identity_.certificate; }
    const DataPacket& identityPacket() const { return identityPacket_; }
    std::uint64_t protocolVersion() const { return identityPacket_.getProtocolVersion().value(); }

    // Accepts one stream on 127.0.0.1; returns the port.
    std::uint16_t listen() {
        acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(
            io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = acceptor_->local_endpoint().port();
        acceptor_->async_accept(socket_, [this](std::error_code error) {
            if (error) return;
            onConnected();
        });
        return port;
    }

    void connect(std::uint16_t port) {
        asio::post(io_, [this, port] {
            socket_.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  [this](std::error_code error) {
                                      if (error) {
                                          markEnded(error);
                                          return;
                                      }
                                      onConnected();
                                  });
        });
    }

    void sendPacket(const DataPacket& packet) { sendBytes(packet.serialize().value()); }

    // Bytes as given; through TLS once it was started.
    void sendBytes(std::string bytes) {
        asio::post(io_, [this, bytes = std::move(bytes)] {
            if (tls_) {
                tls_->write(bytes);
                flushTls();
            } else {
                queue(bytes);
            }
        });
    }

    // Starts TLS in `role`; bytes already received after the last line go to it. The options
    // make a peer our links never are (no certificate, an old protocol version).
    void startTls(TLSRole role, TlsEngine::TestOptions options = {}) {
        asio::post(io_, [this, role, options] {
            auto engine = TlsEngine::createForTesting(
                role, identity_,
                [this](const std::vector<X509Ptr>& chain) {
                    std::lock_guard lock(mutex_);
                    if (!chain.empty()) presented_ = Certificate::fromX509(chain.front().get());
                    return true;
                },
                options);
            if (!engine) {
                std::lock_guard lock(mutex_);
                tlsError_ = engine.error();
                return;
            }
            tls_ = std::move(engine).value();
            std::string pending;
            pending.swap(plainBuffer_);
            if (!pending.empty()) tls_->feed(pending.data(), pending.size());
            pumpTls();
        });
    }

    // Reads nothing more (at most the read already under way completes), so what the link
    // writes backs up in the socket buffers.
    void stopReading() {
        asio::post(io_, [this] { paused_ = true; });
    }

    // Closes both directions; with unread bytes the kernel answers with a reset.
    void close() {
        asio::post(io_, [this] {
            std::error_code ignored;
            socket_.close(ignored);
        });
    }

    // ---- What the peer saw; any thread.

    bool connected() const {
        std::lock_guard lock(mutex_);
        return connected_;
    }
    // The link's end of the stream (end of file, reset or close_notify) reached us.
    bool sawEnd() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    bool handshakeDone() const {
        std::lock_guard lock(mutex_);
        return handshakeDone_;
    }
    std::optional<Certificate> presentedCertificate() const {
        std::lock_guard lock(mutex_);
        return presented_;
    }
    std::string tlsError() const {
        std::lock_guard lock(mutex_);
        return tlsError_;
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Bytes handed to the socket so far (TLS records once TLS runs).
    std::uint64_t bytesWritten() const { return bytesWritten_.load(); }
    // The received lines that parse as packets, of `type` when given.
    std::vector<DataPacket> packets(std::optional<bool> overTls = std::nullopt,
                                    const std::string& type = {}) const {
        std::vector<DataPacket> result;
        for (const auto& line : lines()) {
            if (overTls && line.overTls != *overTls) continue;
            auto packet = DataPacket::fromData(line.text);
            if (packet && (type.empty() || packet->type == type)) result.push_back(std::move(*packet));
        }
        return result;
    }
    std::size_t count(const std::string& type) const { return packets(std::nullopt, type).size(); }
    // {"pair": false} packets received.
    std::size_t unpairCount() const {
        std::size_t n = 0;
        for (const auto& packet : packets(std::nullopt, std::string(PairPacket::type))) {
            auto flag = PairPacket::getPairFlag(packet);
            if (flag && !flag.value()) ++n;
        }
        return n;
    }
    bool received(const std::string& type, const std::string& marker) const {
        for (const auto& packet : packets(std::nullopt, type)) {
            if (packet.body.value("marker", "") == marker) return true;
        }
        return false;
    }

private:
    void onConnected() {
        {
            std::lock_guard lock(mutex_);
            connected_ = true;
        }
        isConnected_ = true;
        read();
        write();
    }

    void read() {
        readBuffer_.resize(64 * 1024);
        socket_.async_read_some(asio::buffer(readBuffer_), [this](std::error_code error, std::size_t count) {
            if (error) {
                markEnded(error);
                return;
            }
            if (tls_) {
                tls_->feed(readBuffer_.data(), count);
                pumpTls();
            } else {
                plainBuffer_.append(readBuffer_.data(), count);
                split(plainBuffer_, false);
            }
            if (!paused_) read();
        });
    }

    void pumpTls() {
        std::string plaintext;
        auto result = tls_->process(plaintext);
        flushTls();
        if (result.handshakeCompleted) {
            std::lock_guard lock(mutex_);
            handshakeDone_ = true;
        }
        tlsBuffer_.append(plaintext);
        split(tlsBuffer_, true);
        if (result.status == TlsEngine::Status::failed) {
            std::lock_guard lock(mutex_);
            tlsError_ = result.error;
            ended_ = true;
        } else if (result.status == TlsEngine::Status::closed) {
            markEnded({});
        }
    }

    void flushTls() {
        if (tls_ && tls_->hasOutput()) queue(tls_->takeOutput());
    }

    void split(std::string& buffer, bool overTls) {
        std::size_t start = 0;
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
            std::lock_guard lock(mutex_);
            lines_.push_back({overTls, buffer.substr(start, end - start)});
            start = end + 1;
        }
        buffer.erase(0, start);
    }

    void queue(std::string_view bytes) {
        outBuffer_.append(bytes);
        write();
    }

    void write() {
        if (writing_ || outBuffer_.empty() || !isConnected_) return;
        writing_ = true;
        inflight_.swap(outBuffer_);
        asio::async_write(socket_, asio::buffer(inflight_), [this](std::error_code error, std::size_t count) {
            bytesWritten_ += count;
            writing_ = false;
            inflight_.clear();
            if (error) {
                // A reset answers a write too, when the peer reads nothing more.
                markEnded(error);
                return;
            }
            write();
        });
    }

    void markEnded(std::error_code) {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }

    std::shared_ptr<Configuration> config_;
    Identity identity_;
    DataPacket identityPacket_;

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::ip::tcp::socket socket_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::thread thread_;

    // io thread only
    std::unique_ptr<TlsEngine> tls_;
    std::string readBuffer_;
    std::string plainBuffer_;
    std::string tlsBuffer_;
    std::string outBuffer_;
    std::string inflight_;
    bool writing_ = false;
    bool paused_ = false;
    bool isConnected_ = false;

    std::atomic<std::uint64_t> bytesWritten_{0};

    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    std::optional<Certificate> presented_;
    std::string tlsError_;
    bool connected_ = false;
    bool ended_ = false;
    bool handshakeDone_ = false;
};

// Waits in real time without running the main queue, for conditions other threads bring
// about on their own. Returns whether the condition held in time.
inline bool waitWithoutMainQueue(const std::function<bool()>& predicate,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Holds an event loop until released, so that a test decides when that loop sees what
// arrives meanwhile. Released at the latest when it goes.
class LoopGate {
public:
    explicit LoopGate(EventLoopGroup& group) : released_(promise_.get_future().share()) {
        asio::post(group.context(), [released = released_] { released.wait(); });
    }
    ~LoopGate() { release(); }
    LoopGate(const LoopGate&) = delete;
    LoopGate& operator=(const LoopGate&) = delete;

    void release() {
        if (done_) return;
        done_ = true;
        promise_.set_value();
    }

private:
    std::promise<void> promise_;
    std::shared_future<void> released_;
    bool done_ = false;
};

// Puts the link limits back after a test shortens them.
class ScopedLimits {
public:
    ScopedLimits() : saved_(Connection::limits()) {}
    ~ScopedLimits() { Connection::limits() = saved_; }
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;

private:
    Connection::Limits saved_;
};

}  // namespace orbilane::testing
