// The relay control protocol on its own: endpoints, the line codec, waiting for "ok", channels,
// and what a dead or stalled relay does to a writer. Peers are socket pairs or loopback sockets.

#include "Core/Relay/RelayConnectionProvider.h"

#include "Core/Utils/NetworkUtils.h"
#include "TestRelay.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using Provider = RelayConnectionProvider;

// A connected pair of stream sockets; both closed at the end unless taken.
struct SocketPair {
    int ours = -1;
    int theirs = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
    }
    ~SocketPair() {
        if (ours >= 0) ::close(ours);
        if (theirs >= 0) ::close(theirs);
    }
    void give(const std::string& bytes) const {
        ASSERT_EQ(::send(theirs, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void closeTheirs() {
        ::close(theirs);
        theirs = -1;
    }
};

// The text of a failed call, or "(no error)".
template <class T>
std::string errorOf(const RelayResult<T>& result) {
    return result ? "(no error)" : result.error().description();
}

// A TCP listener on loopback that accepts one socket and does what the test says with it.
class Listener {
public:
    explicit Listener(const char* address = "127.0.0.1") {
        const bool v6 = std::string(address).find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &in6->sin6_addr);
            length = sizeof(sockaddr_in6);
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
            in4->sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &in4->sin_addr);
            length = sizeof(sockaddr_in);
        }
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd_, 8) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0;
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    ~Listener() {
        if (accepted_ >= 0) ::close(accepted_);
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    void closeAccepted() {
        ::close(accepted_);
        accepted_ = -1;
    }
    int acceptOne() {
        accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted_;
    }
    // Reads until end of stream; what arrived.
    std::string readToEnd() {
        std::string all;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(accepted_, buffer, sizeof buffer, 0);
            if (n <= 0) return all;
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    int accepted_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// ---- Endpoints

TEST(RelayControlProtocolTest, EndpointIsTheSettingWhenPresentAndNotEmptyElseTheBuiltInOne) {
    UserDefaults settings;
    EXPECT_EQ(Provider::hostString(settings), "relay.orbilane.invalid:1790");
    settings.set("relayHost", "");
    EXPECT_EQ(Provider::hostString(settings), "relay.orbilane.invalid:1790");
    settings.set("relayHost", 17);  // not a string
    EXPECT_EQ(Provider::hostString(settings), "relay.orbilane.invalid:1790");
    settings.set("relayHost", "relay.example.test:4000");
    EXPECT_EQ(Provider::hostString(settings), "relay.example.test:4000");
    // The built-in endpoint names the reserved .invalid domain: it never resolves to anyone.
    const std::string builtIn = Provider::defaultHost;
    EXPECT_TRUE(builtIn.ends_with(".invalid:1790"));
}

TEST(RelayControlProtocolTest, AnEndpointWithoutAUsablePortFailsBeforeAnyNetworkActivity) {
    for (const char* endpoint : {"relay.example.test", "relay.example.test:", "relay.example.test:abc",
                                 "relay.example.test:65536", "relay.example.test:-1", "relay.example.test:+",
                                 "relay.example.test:80x", "relay.example.test: 80", ""}) {
        EXPECT_EQ(errorOf(Provider::connectToRelay(endpoint)), std::string("bad relay host ") + endpoint)
            << endpoint;
    }
}

TEST(RelayControlProtocolTest, ConnectsToTheGivenPortWithAnOptionalPlusAndToAnUnbracketedIPv6Literal) {
    Listener v4;
    ASSERT_TRUE(v4.ok());
    for (const std::string& port : {std::to_string(v4.port()), "+" + std::to_string(v4.port())}) {
        const auto connected = Provider::connectToRelay("127.0.0.1:" + port);
        ASSERT_TRUE(connected) << port;
        const int fd = *connected;
        ASSERT_GE(fd, 0) << port;
        int flag = 0;
        socklen_t length = sizeof flag;
        ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &flag, &length);
        EXPECT_EQ(flag, 1);
        ::close(fd);
    }

    Listener v6("::1");
    if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    const auto connected = Provider::connectToRelay("::1:" + std::to_string(v6.port()));
    ASSERT_TRUE(connected);
    const int fd = *connected;
    ASSERT_GE(fd, 0);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    EXPECT_EQ(peer.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port), v6.port());
    ::close(fd);
}

TEST(RelayControlProtocolTest, AClosedPortAndAnUnknownNameFailWithTheirTexts) {
    std::uint16_t closedPort = 0;
    {
        Listener gone;
        ASSERT_TRUE(gone.ok());
        closedPort = gone.port();
    }
    const std::string endpoint = "127.0.0.1:" + std::to_string(closedPort);
    EXPECT_EQ(errorOf(Provider::connectToRelay(endpoint)), "cannot connect to " + endpoint);

    // Names under .invalid fail at once, without asking a name server: the built-in endpoint too.
    for (const std::string host : {"nowhere.invalid", "relay.orbilane.INVALID.", "invalid"}) {
        EXPECT_EQ(errorOf(Provider::connectToRelay(host + ":1790")), "cannot resolve " + host);
    }
    UserDefaults settings;
    EXPECT_EQ(errorOf(Provider::connectToRelay(Provider::hostString(settings))),
              "cannot resolve relay.orbilane.invalid");

    // Other names go to the system resolver, which may ask a name server: only where nothing
    // but loopback is reachable.
    if (!NetworkUtils::localAddresses().empty()) GTEST_SKIP() << "not in a loopback-only namespace";
    EXPECT_EQ(errorOf(Provider::connectToRelay("nowhere.example.test:1790")),
              "cannot resolve nowhere.example.test");
}

// ---- Lines

TEST(RelayControlProtocolTest, WritesOneCompactLinePerMessage) {
    SocketPair pair;
    ASSERT_TRUE(Provider::writeControlLine(pair.ours, Json{{"cmd", "register"}, {"deviceId", "a"}}));
    ASSERT_TRUE(Provider::writeControlLine(pair.ours, Json{{"cmd", "ping"}}));
    ::shutdown(pair.ours, SHUT_WR);
    std::string all;
    char buffer[256];
    for (ssize_t n; (n = ::recv(pair.theirs, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, n);
    EXPECT_EQ(all, "{\"cmd\":\"register\",\"deviceId\":\"a\"}\n{\"cmd\":\"ping\"}\n");
}

// A JSON object line of exactly `length` bytes.
std::string objectLine(std::size_t length) {
    const std::string head = "{\"cmd\":\"pong\",\"pad\":\"";
    const std::string tail = "\"}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

TEST(RelayControlProtocolTest, ReadsLinesUpTo8192BytesAndRefusesLongerOnesAndNonObjects) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // empty: the line is read
    };
    const std::vector<Case> cases = {
        {"exactly 8192 bytes", objectLine(8192) + "\n", ""},
        {"8193 bytes", objectLine(8193) + "\n", "oversized relay reply"},
        {"8193 bytes and no newline yet", objectLine(8193), "oversized relay reply"},
        {"array", "[1,2]\n", "bad relay reply"},
        {"not JSON", "hello relay\n", "bad relay reply"},
        {"lone newline", "\n", "bad relay reply"},
        {"string", "\"ok\"\n", "bad relay reply"},
        {"end of stream mid-line", "{\"cmd\":", "relay connection closed"},
        {"end of stream", "", "relay connection closed"},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        if (!c.bytes.empty()) pair.give(c.bytes);
        pair.closeTheirs();
        const auto read = Provider::readControlLine(pair.ours);
        const std::string error = errorOf(read);
        if (c.error.empty()) {
            EXPECT_EQ(error, "(no error)") << c.name;
            if (read) {
                EXPECT_EQ(read->value("cmd", ""), "pong") << c.name;
            }
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
}

TEST(RelayControlProtocolTest, AReceiveTimeOutEndsTheReadAsAClosedConnection) {
    SocketPair pair;
    Provider::setReceiveTimeout(pair.ours, 50ms);
    EXPECT_EQ(errorOf(Provider::readControlLine(pair.ours)), "relay connection closed");
}

TEST(RelayControlProtocolTest, AwaitingOkSkipsOtherLinesAndTurnsAnErrorIntoItsReason) {
    struct Case {
        std::vector<std::string> lines;
        std::string error;  // empty: "ok" arrived
    };
    const std::vector<Case> cases = {
        {{R"({"cmd":"pong"})", R"({"token":"t"})", R"({"cmd":7})", R"({"cmd":"incoming"})", R"({"cmd":"ok"})"}, ""},
        {{R"({"cmd":"error"})"}, "relay error"},
        {{R"({"cmd":"error","reason":5})"}, "relay error"},
        {{R"({"cmd":"error","reason":"offline"})"}, "offline"},
        {{R"({"cmd":"pong"})", R"({"cmd":"error","reason":"device offline"})"}, "device offline"},
        {{R"({"cmd":"pong"})"}, "relay connection closed"},
        {{"[]"}, "bad relay reply"},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        std::string bytes;
        for (const auto& line : c.lines) bytes += line + "\n";
        pair.give(bytes);
        pair.closeTheirs();
        const std::string error = errorOf(Provider::awaitOk(pair.ours));
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.lines.back();
    }
}

TEST(RelayControlProtocolTest, WritingToAGoneRelayFailsWithoutASignalAndAMessageTheWriterRefusesWritesNothing) {
    {
        SocketPair pair;
        pair.closeTheirs();
        // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
        EXPECT_EQ(errorOf(Provider::writeControlLine(pair.ours, Json{{"cmd", "ping"}})), "relay write failed");
    }
    {
        // Over TCP: the relay closed; the first write draws a reset, a later one fails.
        Listener listener;
        ASSERT_TRUE(listener.ok());
        const auto connected = Provider::connectToRelay("127.0.0.1:" + std::to_string(listener.port()));
        ASSERT_TRUE(connected);
        const int fd = *connected;
        ASSERT_GE(listener.acceptOne(), 0);
        listener.closeAccepted();
        std::string error;
        for (int i = 0; i < 1000 && error.empty(); ++i) {
            if (auto written = Provider::writeControlLine(fd, Json{{"cmd", "ping"}}); !written) {
                error = written.error().description();
            }
            std::this_thread::yield();
        }
        EXPECT_EQ(error, "relay write failed");
        ::close(fd);
    }
    // A string the JSON writer refuses: reported, and not a byte of the line is written.
    SocketPair pair;
    EXPECT_EQ(errorOf(Provider::writeControlLine(pair.ours, Json{{"cmd", std::string("\xff\xfe")}})),
              "relay message is not valid UTF-8");
    ::shutdown(pair.ours, SHUT_WR);
    char byte = 0;
    EXPECT_EQ(::recv(pair.theirs, &byte, 1, 0), 0);
}

TEST(RelayControlProtocolTest, ARelayThatStopsReadingFailsTheWriteAfterTheSendTimeOut) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    RelaySocketOptions options;
    options.sendTimeout = 100ms;
    const auto connected = Provider::connectToRelay("127.0.0.1:" + std::to_string(listener.port()), options);
    ASSERT_TRUE(connected);
    const int fd = *connected;
    ASSERT_GE(listener.acceptOne(), 0);  // accepted, never read
    // Far more than the socket buffers hold.
    const Json big{{"cmd", "ping"}, {"pad", std::string(64 * 1024 * 1024, 'x')}};
    EXPECT_EQ(errorOf(Provider::writeControlLine(fd, big)), "relay write failed");
    ::close(fd);
}

// ---- Channels

TEST(RelayControlProtocolTest, AChannelThatNobodyConfirmsFailsAfterItsTimeOutAndClosesItsSocket) {
    Listener silent;
    ASSERT_TRUE(silent.ok());
    auto request = std::async(std::launch::async, [&] {
        silent.acceptOne();
        return silent.readToEnd();  // ends when the channel socket is closed
    });
    const std::string endpoint = "127.0.0.1:" + std::to_string(silent.port());
    EXPECT_EQ(errorOf(Provider::openChannel("t-1", endpoint, 100ms)), "relay connection closed");
    ASSERT_EQ(request.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(request.get(), "{\"cmd\":\"channel\",\"token\":\"t-1\"}\n");
}

TEST(RelayControlProtocolTest, TwoChannelsWithOneTokenAreJoinedWithoutAReceiveTimeOut) {
    testing::TestRelay::Options options;
    options.port = 0;
    testing::TestRelay relay(options);
    auto first = std::async(std::launch::async, [&] { return Provider::openChannel("shared", relay.endpoint()); });
    const auto secondChannel = Provider::openChannel("shared", relay.endpoint());
    const auto firstChannel = first.get();
    ASSERT_TRUE(firstChannel && secondChannel);
    const int one = *firstChannel;
    const int second = *secondChannel;

    timeval timeout{};
    socklen_t length = sizeof timeout;
    ::getsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length);
    EXPECT_EQ(timeout.tv_sec, 0);
    EXPECT_EQ(timeout.tv_usec, 0);

    static constexpr char raw[] = "frame\0\n\xff";
    const std::string bytes(raw, sizeof raw - 1), *data = &bytes;
    ASSERT_EQ(::send(one, data->data(), data->size(), MSG_NOSIGNAL), static_cast<ssize_t>(data->size()));
    std::string got(data->size(), '\0');
    ASSERT_EQ(::recv(second, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, *data);
    ::close(one);
    ::close(second);

    // A channel refused by the relay fails with the relay's reason and leaves nothing open.
    options.channelTimeout = 50ms;
    testing::TestRelay strict(options);
    EXPECT_EQ(errorOf(Provider::openChannel("alone", strict.endpoint())), "channel timed out");
}

}  // namespace
}  // namespace orbilane
