#include "TestRelay.h"

#include <asio.hpp>

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace orbilane::testing {

namespace {

using asio::ip::tcp;
using Json = nlohmann::json;

class Session;

std::string newToken() {
    std::random_device random;
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t word = random();
        for (int j = 0; j < 8; ++j) {
            token.push_back(hex[word & 0x0f]);
            word >>= 4;
        }
    }
    return token;
}

std::string stringMember(const Json& message, const char* name) {
    const auto it = message.find(name);
    if (it == message.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

struct TestRelay::State : std::enable_shared_from_this<TestRelay::State> {
    explicit State(Options opts) : options(std::move(opts)), acceptor(io) {}

    Options options;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
    std::uint16_t boundPort = 0;

    // Loop thread only.
    std::map<std::string, std::weak_ptr<Session>> registered;
    struct PendingDial {
        std::weak_ptr<Session> dialler;
        std::string target;
    };
    std::map<std::string, PendingDial> dials;
    std::map<std::string, std::weak_ptr<Session>> channels;
    std::map<Session*, std::weak_ptr<Session>> sessions;
    bool stopping = false;

    // Copies for the getters, which other threads call.
    mutable std::mutex snapshotMutex;
    std::set<std::string> registeredSnapshot;
    std::size_t dialCountSnapshot = 0;
    std::size_t connectionSnapshot = 0;

    void event(Json line) {
        updateSnapshot();
        if (options.onEvent) options.onEvent(line);
    }

    void updateSnapshot() {
        std::set<std::string> ids;
        for (const auto& [id, session] : registered) {
            if (!session.expired()) ids.insert(id);
        }
        std::lock_guard lock(snapshotMutex);
        registeredSnapshot = std::move(ids);
        dialCountSnapshot = dials.size();
        connectionSnapshot = sessions.size();
    }

    void accept();
    void shutdown();
    void dropDialsOf(const std::string& target);
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    enum class Kind { request, control, dialling, channel, joined, closed };

    Session(TestRelay::State& state, tcp::socket socket)
        : state_(state), socket_(std::move(socket)), timer_(state.io) {}

    void start() {
        std::error_code ignored;
        socket_.set_option(asio::socket_base::keep_alive(true), ignored);
        socket_.set_option(tcp::no_delay(true), ignored);
        arm(state_.options.requestTimeout, "no request");
        read();
    }

    Kind kind() const { return kind_; }

    // Sends one control line; `thenClose` closes once it is written.
    void sendLine(const Json& message, bool thenClose = false) {
        queue(message.dump() + "\n");
        if (thenClose) closeWhenWritten_ = true;
        maybeFinishWrites();
    }

    void refuse(const std::string& reason) {
        state_.event({{"event", "refused"}, {"kind", kindName()}, {"reason", reason}});
        // Nothing more is read from a refused socket, and nobody finds it any more.
        forget();
        kind_ = Kind::closed;
        timer_.cancel();
        sendLine({{"cmd", "error"}, {"reason", reason}}, true);
    }

    // Joins this socket with `other`: both get "ok", then each other's bytes.
    static void join(const std::shared_ptr<Session>& a, const std::shared_ptr<Session>& b, const std::string& token) {
        a->peer_ = b;
        b->peer_ = a;
        for (auto* s : {a.get(), b.get()}) {
            s->kind_ = Kind::joined;
            s->sendLine({{"cmd", "ok"}});
        }
        // Bytes either side sent early follow the "ok".
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            if (!from->inbox_.empty()) {
                to->queue(std::exchange(from->inbox_, {}));
            }
        }
        a->armPipeIdle();
        b->armPipeIdle();
        a->state_.event({{"event", "joined"}, {"token", token}});
        // A side whose read was paused (or never re-armed) reads again.
        a->read();
        b->read();
    }

    void close() {
        if (kind_ == Kind::closed && !socket_.is_open()) return;
        kind_ = Kind::closed;
        std::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
        forget();
        if (auto peer = std::exchange(peer_, nullptr)) peer->close();
    }

    // The dial or channel token was used up by a join.
    void tokenUsed() { token_.clear(); }

private:
    const char* kindName() const {
        switch (kind_) {
            case Kind::request: return "request";
            case Kind::control: return "control";
            case Kind::dialling: return "dial";
            case Kind::channel: return "channel";
            case Kind::joined: return "joined";
            case Kind::closed: return "closed";
        }
        return "closed";
    }

    // Removes this socket from every table that names it; once.
    void forget() {
        if (forgotten_) return;
        forgotten_ = true;
        auto& s = state_;
        s.sessions.erase(this);
        const auto isThis = [this](const std::weak_ptr<Session>& weak) {
            auto session = weak.lock();
            return !session || session.get() == this;
        };
        if (!deviceId_.empty()) {
            if (auto it = s.registered.find(deviceId_); it != s.registered.end() && isThis(it->second)) {
                s.registered.erase(it);
                if (!s.stopping) s.event({{"event", "unregistered"}, {"deviceId", deviceId_}});
            }
        }
        if (!token_.empty()) {
            if (auto it = s.dials.find(token_); it != s.dials.end() && isThis(it->second.dialler)) s.dials.erase(it);
            if (auto it = s.channels.find(token_); it != s.channels.end() && isThis(it->second)) s.channels.erase(it);
        }
        if (!s.stopping) s.updateSnapshot();
    }

    void arm(TestRelay::Milliseconds timeout, std::string why) {
        timer_.cancel();
        if (timeout.count() <= 0) return;
        timer_.expires_after(timeout);
        timer_.async_wait([self = shared_from_this(), why = std::move(why)](std::error_code error) {
            if (error || self->kind_ == Kind::closed) return;
            if (self->kind_ == Kind::dialling || self->kind_ == Kind::channel) {
                self->refuse(why);
            } else {
                self->state_.event({{"event", "timeout"}, {"kind", self->kindName()}, {"reason", why}});
                self->close();
            }
        });
    }

    void armPipeIdle() { arm(state_.options.pipeIdleTimeout, "idle pipe"); }

    void read() {
        if (reading_ || kind_ == Kind::closed || readDone_) return;
        // A joined side reads only when its peer has written what it got before.
        if (kind_ == Kind::joined && peer_ && peer_->writing_) return;
        reading_ = true;
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code error, std::size_t n) {
            self->reading_ = false;
            self->onRead(error, n);
        });
    }

    void onRead(std::error_code error, std::size_t n) {
        if (kind_ == Kind::closed) return;
        if (error) {
            if (kind_ == Kind::joined && error == asio::error::eof) {
                readDone_ = true;
                if (peer_) peer_->shutdownSendWhenWritten();
                finishIfDone();
                return;
            }
            close();
            return;
        }
        const std::string_view bytes(chunk_.data(), n);
        switch (kind_) {
            case Kind::joined:
                if (peer_) {
                    peer_->queue(std::string(bytes));
                    armPipeIdle();
                    peer_->armPipeIdle();
                }
                read();  // waits while the peer is writing
                return;
            case Kind::dialling:
            case Kind::channel:
                inbox_.append(bytes);
                if (inbox_.size() > state_.options.maxEarlyBytes) {
                    close();
                    return;
                }
                read();
                return;
            case Kind::request:
            case Kind::control:
                inbox_.append(bytes);
                if (!takeLines()) return;
                read();
                return;
            case Kind::closed:
                return;
        }
    }

    // Handles the complete lines read; false once the session was closed or left line mode.
    bool takeLines() {
        for (;;) {
            if (kind_ != Kind::request && kind_ != Kind::control) return kind_ != Kind::closed;
            const auto end = inbox_.find('\n');
            if (end == std::string::npos) {
                if (inbox_.size() > state_.options.maxLineLength) {
                    state_.event({{"event", "refused"}, {"kind", kindName()}, {"reason", "line too long"}});
                    close();
                    return false;
                }
                return true;
            }
            if (end > state_.options.maxLineLength) {
                state_.event({{"event", "refused"}, {"kind", kindName()}, {"reason", "line too long"}});
                close();
                return false;
            }
            std::string line = inbox_.substr(0, end);
            inbox_.erase(0, end + 1);
            if (kind_ == Kind::control) {
                arm(state_.options.controlIdleTimeout, "control connection idle");
                onControlLine(line);
            } else {
                onRequest(line);
            }
        }
    }

    static std::optional<Json> parse(const std::string& line) {
        auto parsed = Json::parse(line, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
        return parsed;
    }

    void onControlLine(const std::string& line) {
        auto message = parse(line);
        if (message && stringMember(*message, "cmd") == "ping") sendLine({{"cmd", "pong"}});
    }

    void onRequest(const std::string& line) {
        auto message = parse(line);
        const std::string cmd = message ? stringMember(*message, "cmd") : std::string();
        if (cmd == "register") {
            onRegister(*message);
        } else if (cmd == "dial") {
            onDial(*message);
        } else if (cmd == "accept") {
            onAccept(*message);
        } else if (cmd == "channel") {
            onChannel(*message);
        } else {
            refuse("bad request");
        }
    }

    void onRegister(const Json& message) {
        const std::string id = stringMember(message, "deviceId");
        if (id.empty()) {
            refuse("missing deviceId");
            return;
        }
        auto& s = state_;
        // The newest registration wins: a host that reconnects may still have a dead one here.
        if (auto it = s.registered.find(id); it != s.registered.end()) {
            if (auto old = it->second.lock(); old && old.get() != this) {
                s.registered.erase(it);
                old->refuse("registered again elsewhere");
            }
        }
        kind_ = Kind::control;
        deviceId_ = id;
        s.registered[id] = weak_from_this();
        arm(s.options.controlIdleTimeout, "control connection idle");
        sendLine({{"cmd", "registered"}});
        s.event({{"event", "registered"}, {"deviceId", id}});
    }

    void onDial(const Json& message) {
        auto& s = state_;
        const std::string target = stringMember(message, "deviceId");
        const std::string from = stringMember(message, "from");
        const std::string auth = stringMember(message, "auth");
        if (target.empty() || from.empty()) {
            refuse("bad request");
            return;
        }
        std::shared_ptr<Session> control;
        if (auto it = s.registered.find(target); it != s.registered.end()) control = it->second.lock();
        if (!control || control->kind() != Kind::control) {
            refuse("device offline");
            return;
        }
        std::size_t forTarget = 0;
        for (const auto& [token, dial] : s.dials) forTarget += dial.target == target ? 1 : 0;
        if (s.dials.size() >= s.options.maxPendingDials || forTarget >= s.options.maxPendingDialsPerDevice) {
            refuse("too many pending dials");
            return;
        }
        kind_ = Kind::dialling;
        token_ = newToken();
        s.dials[token_] = {weak_from_this(), target};
        arm(s.options.dialTimeout, "dial timed out");
        control->sendLine({{"cmd", "incoming"}, {"token", token_}, {"from", from}, {"auth", auth}});
        s.event({{"event", "dial"}, {"from", from}, {"deviceId", target}, {"token", token_}});
    }

    void onAccept(const Json& message) {
        auto& s = state_;
        const std::string token = stringMember(message, "token");
        auto it = s.dials.find(token);
        std::shared_ptr<Session> dialler = it == s.dials.end() ? nullptr : it->second.dialler.lock();
        if (it != s.dials.end()) s.dials.erase(it);
        if (!dialler || dialler->kind() != Kind::dialling) {
            refuse("unknown token");
            return;
        }
        dialler->tokenUsed();
        timer_.cancel();
        dialler->timer_.cancel();
        join(dialler, shared_from_this(), token);
    }

    void onChannel(const Json& message) {
        auto& s = state_;
        const std::string token = stringMember(message, "token");
        if (token.empty()) {
            refuse("bad request");
            return;
        }
        std::shared_ptr<Session> partner;
        if (auto it = s.channels.find(token); it != s.channels.end()) {
            partner = it->second.lock();
            s.channels.erase(it);
        }
        if (partner && partner->kind() == Kind::channel) {
            partner->tokenUsed();
            timer_.cancel();
            partner->timer_.cancel();
            join(partner, shared_from_this(), token);
            return;
        }
        if (s.channels.size() >= s.options.maxWaitingChannels) {
            refuse("too many waiting channels");
            return;
        }
        kind_ = Kind::channel;
        token_ = token;
        s.channels[token] = weak_from_this();
        arm(s.options.channelTimeout, "channel timed out");
        s.event({{"event", "channel"}, {"token", token}});
    }

    void queue(std::string bytes) {
        if (kind_ == Kind::closed && !closeWhenWritten_ && !socket_.is_open()) return;
        if (bytes.empty()) return;
        outbox_.push_back(std::move(bytes));
        write();
    }

    void write() {
        if (writing_ || outbox_.empty() || !socket_.is_open()) return;
        writing_ = true;
        asio::async_write(socket_, asio::buffer(outbox_.front()),
                          [self = shared_from_this()](std::error_code error, std::size_t) {
                              self->writing_ = false;
                              if (error) {
                                  self->close();
                                  return;
                              }
                              if (!self->outbox_.empty()) self->outbox_.pop_front();
                              if (!self->outbox_.empty()) {
                                  self->write();
                                  return;
                              }
                              self->maybeFinishWrites();
                              // The other side may read again now that we have written its bytes.
                              if (self->peer_) self->peer_->read();
                          });
    }

    void maybeFinishWrites() {
        if (writing_ || !outbox_.empty()) return;
        if (closeWhenWritten_) {
            close();
            return;
        }
        if (shutdownSendWhenWritten_ && !sendShut_) {
            sendShut_ = true;
            std::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
            finishIfDone();
        }
    }

    void shutdownSendWhenWritten() {
        shutdownSendWhenWritten_ = true;
        maybeFinishWrites();
    }

    // A joined pair ends once both directions have ended.
    void finishIfDone() {
        auto peer = peer_;
        if (!peer) return;
        if (readDone_ && peer->readDone_ && sendShut_ && peer->sendShut_) close();
    }

    TestRelay::State& state_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    Kind kind_ = Kind::request;
    std::array<char, 16384> chunk_{};
    std::string inbox_;
    std::deque<std::string> outbox_;
    bool reading_ = false;
    bool writing_ = false;
    bool readDone_ = false;
    bool closeWhenWritten_ = false;
    bool shutdownSendWhenWritten_ = false;
    bool sendShut_ = false;
    bool forgotten_ = false;
    std::string deviceId_;
    std::string token_;
    std::shared_ptr<Session> peer_;
};

}  // namespace

void TestRelay::State::accept() {
    acceptor.async_accept([self = shared_from_this()](std::error_code error, tcp::socket socket) {
        if (self->stopping || !self->acceptor.is_open()) return;
        if (!error) {
            if (self->sessions.size() >= self->options.maxConnections) {
                std::error_code ignored;
                socket.close(ignored);
                self->event({{"event", "refused"}, {"kind", "connection"}, {"reason", "too many connections"}});
            } else {
                auto session = std::make_shared<Session>(*self, std::move(socket));
                self->sessions[session.get()] = session;
                self->updateSnapshot();
                session->start();
            }
        }
        if (error) {
            // Out of descriptors, for instance: try again shortly instead of spinning.
            auto timer = std::make_shared<asio::steady_timer>(self->io, std::chrono::milliseconds(100));
            timer->async_wait([self, timer](std::error_code) {
                if (!self->stopping) self->accept();
            });
            return;
        }
        self->accept();
    });
}

void TestRelay::State::shutdown() {
    stopping = true;
    std::error_code ignored;
    acceptor.close(ignored);
    std::vector<std::shared_ptr<Session>> live;
    for (auto& [raw, weak] : sessions) {
        if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    for (auto& session : live) session->close();
    registered.clear();
    dials.clear();
    channels.clear();
    sessions.clear();
}

TestRelay::TestRelay(Options options) : state_(std::make_shared<State>(std::move(options))) {
    auto& s = *state_;
    const tcp::endpoint endpoint(asio::ip::make_address(s.options.host), s.options.port);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen(asio::socket_base::max_listen_connections);
    s.boundPort = s.acceptor.local_endpoint().port();
    s.accept();
    s.thread = std::thread([state = state_] { state->io.run(); });
}

TestRelay::~TestRelay() {
    asio::post(state_->io, [state = state_] { state->shutdown(); });
    // Once every socket is closed the loop runs out of work and returns.
    state_->thread.join();
}

std::uint16_t TestRelay::port() const { return state_->boundPort; }

std::string TestRelay::endpoint() const { return state_->options.host + ":" + std::to_string(port()); }

std::set<std::string> TestRelay::registeredIds() const {
    std::lock_guard lock(state_->snapshotMutex);
    return state_->registeredSnapshot;
}

std::size_t TestRelay::pendingDialCount() const {
    std::lock_guard lock(state_->snapshotMutex);
    return state_->dialCountSnapshot;
}

std::size_t TestRelay::connectionCount() const {
    std::lock_guard lock(state_->snapshotMutex);
    return state_->connectionSnapshot;
}

}  // namespace orbilane::testing
