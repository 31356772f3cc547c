// The relay control protocol: endpoint parsing, socket set-up and the line codec. Blocking
// calls on plain sockets; every failure comes back as a RelayControlError.

#include "Core/Relay/RelayConnectionProvider.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>

namespace orbilane {

namespace {

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
};

RelayResult<Endpoint> parseEndpoint(const std::string& endpoint) {
    const auto bad = [&] { return unexpected(RelayControlError{RelayControlError::Code::badHost, endpoint}); };
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) return bad();
    std::string_view port(endpoint);
    port.remove_prefix(colon + 1);
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    if (port.empty()) return bad();
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return bad();
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return bad();
    }
    return Endpoint{endpoint.substr(0, colon), static_cast<std::uint16_t>(value)};
}

Unexpected<RelayControlError> failure(RelayControlError::Code code, std::string detail = {}) {
    return unexpected(RelayControlError{code, std::move(detail)});
}

bool isInvalidName(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    constexpr std::string_view label = "invalid";
    if (host.size() < label.size()) return false;
    const auto tail = host.substr(host.size() - label.size());
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(tail[i])) != label[i]) return false;
    }
    return host.size() == label.size() || host[host.size() - label.size() - 1] == '.';
}

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

timeval toTimeval(std::chrono::milliseconds duration) {
    if (duration.count() < 0) duration = std::chrono::milliseconds(0);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
    return tv;
}

void setFlag(int fd, int level, int option) {
    const int on = 1;
    ::setsockopt(fd, level, option, &on, sizeof on);
}

}  // namespace

const char* RelayConnectionProvider::key(PreferenceKey key) {
    switch (key) {
        case PreferenceKey::enabled: return enabledKey;
        case PreferenceKey::host: return hostKey;
    }
    return enabledKey;
}

std::string RelayConnectionProvider::hostString(const UserDefaults& settings) {
    auto host = settings.string(hostKey);
    if (host && !host->empty()) return *host;
    return defaultHost;
}

std::string RelayConnectionProvider::hostString() { return hostString(*UserDefaults::standard()); }

RelayResult<int> RelayConnectionProvider::connectToRelay(const std::string& endpoint, const SocketOptions& options) {
    const auto endpointParts = parseEndpoint(endpoint);
    if (!endpointParts) return unexpected(endpointParts.error());
    const Endpoint& parsed = *endpointParts;

    // Names under .invalid never resolve (RFC 6761); answer at once instead of asking a name
    // server, as the built-in endpoint is such a name.
    if (isInvalidName(parsed.host)) return failure(RelayControlError::Code::cannotResolve, parsed.host);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(parsed.port);
    if (getaddrinfo(parsed.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        if (found) freeaddrinfo(found);
        return failure(RelayControlError::Code::cannotResolve, parsed.host);
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> results(found);

    // The send time-out also bounds connect(), so an endpoint that swallows SYNs fails in time.
    const timeval sendTimeout = toTimeval(options.sendTimeout);
    for (addrinfo* candidate = results.get(); candidate != nullptr; candidate = candidate->ai_next) {
        const int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
        if (fd < 0) continue;
        if (options.track && !options.track(fd)) {
            ::close(fd);
            break;
        }
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        if (::connect(fd, candidate->ai_addr, candidate->ai_addrlen) == 0) {
            setFlag(fd, SOL_SOCKET, SO_KEEPALIVE);
            setFlag(fd, IPPROTO_TCP, TCP_NODELAY);
            // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
            return fd;
        }
        if (options.untrack) options.untrack(fd);
        ::close(fd);
    }
    return failure(RelayControlError::Code::cannotConnect, endpoint);
}

RelayResult<int> RelayConnectionProvider::connectToRelay() { return connectToRelay(hostString()); }

RelayResult<void> RelayConnectionProvider::writeControlLine(int fd, const Json& message) {
    auto text = dumpJson(message);
    if (!text) return failure(RelayControlError::Code::unwritableMessage);
    std::string& line = *text;
    line.push_back('\n');
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure(RelayControlError::Code::writeFailed);
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

RelayResult<Json> RelayConnectionProvider::readControlLine(int fd) {
    std::string line;
    for (;;) {
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure(RelayControlError::Code::connectionClosed);
        if (byte == '\n') break;
        line.push_back(byte);
        if (line.size() > maxControlLineLength) return failure(RelayControlError::Code::oversizedReply);
    }
    auto parsed = parsePeerJson(line);
    if (!parsed || !parsed->is_object()) return failure(RelayControlError::Code::badReply);
    return std::move(*parsed);
}

std::string RelayConnectionProvider::errorReason(const Json& message, const char* absent) {
    const auto reason = message.find("reason");
    if (reason != message.end() && reason->is_string()) return reason->get<std::string>();
    return absent;
}

RelayResult<void> RelayConnectionProvider::awaitOk(int fd) {
    for (;;) {
        const auto message = readControlLine(fd);
        if (!message) return unexpected(message.error());
        const auto cmd = message->find("cmd");
        if (cmd == message->end() || !cmd->is_string()) continue;
        if (*cmd == "ok") return {};
        if (*cmd == "error") return failure(RelayControlError::Code::relayError, errorReason(*message, "relay error"));
    }
}

void RelayConnectionProvider::setReceiveTimeout(int fd, Milliseconds timeout) {
    const timeval tv = toTimeval(timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RelayResult<int> RelayConnectionProvider::openConfirmed(const std::string& endpoint, const SocketOptions& options,
                                                        const Json& request, Milliseconds receiveTimeout) {
    const auto connected = connectToRelay(endpoint, options);
    if (!connected) return connected;
    const int fd = *connected;
    auto confirmed = writeControlLine(fd, request);
    if (confirmed) {
        setReceiveTimeout(fd, receiveTimeout);
        confirmed = awaitOk(fd);
    }
    if (!confirmed) {
        if (options.untrack) options.untrack(fd);
        ::close(fd);
        return unexpected(confirmed.error());
    }
    setReceiveTimeout(fd, Milliseconds(0));
    return fd;
}

RelayResult<int> RelayConnectionProvider::openChannel(const std::string& token, const std::string& endpoint,
                                                      Milliseconds receiveTimeout) {
    return openConfirmed(endpoint, {}, Json{{"cmd", "channel"}, {"token", token}}, receiveTimeout);
}

RelayResult<int> RelayConnectionProvider::openChannel(const std::string& token) {
    return openChannel(token, hostString());
}

}  // namespace orbilane
