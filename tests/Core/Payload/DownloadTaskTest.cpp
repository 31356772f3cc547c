// The download side alone: reading the port, failing to connect, and raw TLS servers that
// send too much, too little, end in different ways or stall.

#include "Core/Payload/PayloadTestSupport.h"

#include <cmath>
#include <future>
#include <limits>
#include <thread>

namespace orbilane {
namespace {

using namespace testing;

class DownloadTaskTest : public PayloadFixture {
protected:
    std::shared_ptr<ProbeOutputStream> probe() {
        auto stream = std::make_shared<ProbeOutputStream>();
        downloadRecorder->stream = stream;
        return stream;
    }
};

TEST_F(DownloadTaskTest, PortIsTheLowSixteenBitsOfANumber) {
    struct Case {
        const char* name;
        std::optional<Json> info;
        std::optional<std::uint16_t> port;  // none: no task
    };
    const Case cases[] = {
        {"plain", Json::parse(R"({"port": 1739})"), 1739},
        {"past 16 bits", Json::parse(R"({"port": 67275})"), 1739},
        {"past 32 bits", Json::parse(R"({"port": 4294969035})"), 1739},
        {"largest unsigned", Json::parse(R"({"port": 18446744073709551615})"), 65535},
        {"negative", Json::parse(R"({"port": -63797})"), 1739},
        {"minus one", Json::parse(R"({"port": -1})"), 65535},
        {"fraction", Json::parse(R"({"port": 1739.99})"), 1739},
        {"negative fraction", Json::parse(R"({"port": -0.5})"), 0},
        {"huge float", Json::parse(R"({"port": 1e300})"), 0},
        {"huge negative float", Json::parse(R"({"port": -1e300})"), 0},
        {"other keys too", Json::parse(R"({"port": 1740, "host": "x"})"), 1740},
        {"text", Json::parse(R"({"port": "1739"})"), std::nullopt},
        {"boolean", Json::parse(R"({"port": true})"), std::nullopt},
        {"null", Json::parse(R"({"port": null})"), std::nullopt},
        {"array", Json::parse(R"({"port": [1739]})"), std::nullopt},
        {"no port", Json::parse(R"({"portx": 1739})"), std::nullopt},
        {"empty", Json::object(), std::nullopt},
        {"not an object", Json::parse("[1739]"), std::nullopt},
        {"not a number (NaN)", Json{{"port", std::numeric_limits<double>::quiet_NaN()}}, std::nullopt},
        {"infinite", Json{{"port", -std::numeric_limits<double>::infinity()}}, std::nullopt},
        {"no transfer info", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        DataPacket packet("kdeconnect.share.request", Json::object());
        packet.payloadInfo = c.info;
        packet.payloadSize = 42;
        auto task = DownloadTask::create(packet, "127.0.0.1", peerIdentity(), hostIdentity().certificate,
                                         downloadLoop, writeLoop->context().get_executor(), main);
        if (c.port) {
            ASSERT_NE(task, nullptr);
            EXPECT_EQ(task->payloadPort(), *c.port);
            EXPECT_EQ(task->id(), packet.id);
            EXPECT_EQ(task->payloadSize(), 42);
            EXPECT_EQ(task->peerHost(), "127.0.0.1");
        } else {
            EXPECT_EQ(task, nullptr);
            EXPECT_TRUE(logs.contains("network", c.info ? "DownloadTask: payloadInfo missing port"
                                                        : "DownloadTask: packet has no payloadInfo"));
        }
    }
}

TEST_F(DownloadTaskTest, FailuresBeforeAnyByteAreReportedThroughBothQueues) {
    std::uint16_t closedPort = 0;
    ::close(RawTlsPeer::listenTcp(closedPort));
    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
        const char* logged;
    };
    const Case cases[] = {
        {"host name", "localhost", 1739, "DownloadTask failed to connect: invalidAddress"},
        {"address with port", "127.0.0.1:1739", 1739, "DownloadTask failed to connect: invalidAddress"},
        {"nobody listening", "127.0.0.1", closedPort, "DownloadTask connection failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        downloadRecorder = std::make_shared<DownloadRecorder>();
        auto stream = probe();
        auto task = download(portInfo(c.port), 10, PayloadTransferLimits{}, peerIdentity(),
                             hostIdentity().certificate, c.host);
        ASSERT_NE(task, nullptr);
        task->start(stream);
        ASSERT_TRUE(waitForDownload());
        EXPECT_EQ(downloadRecorder->success, false);
        EXPECT_TRUE(downloadRecorder->onMainThread);
        EXPECT_TRUE(downloadRecorder->streamClosedFirst);
        EXPECT_FALSE(stream->wasOpened());
        EXPECT_TRUE(logs.contains("network", c.logged));
    }
}

// A TLS server on an ephemeral port of 127.0.0.1, run on its own thread by a script.
class ScriptedServer {
public:
    using Script = std::function<void(RawTlsPeer& peer)>;

    ScriptedServer(const Identity& identity, Script script) {
        listener_ = RawTlsPeer::listenTcp(port_);
        thread_ = std::thread([this, &identity, script = std::move(script)] {
            const int fd = RawTlsPeer::acceptTcp(listener_, 10s);
            if (fd < 0) return;
            RawTlsPeer peer(fd, RawTlsPeer::engine(TLSRole::server, &identity));
            if (peer.handshake()) script(peer);
            // Keeps the connection as the script left it until the test is done.
            done_.get_future().wait_for(20s);
        });
    }
    ~ScriptedServer() {
        done_.set_value();
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::promise<void> done_;
    std::thread thread_;
};

TEST_F(DownloadTaskTest, SuccessIsDecidedByTheBytesWrittenAndHowTheServerEnded) {
    enum class Ending { closeNotify, tcpClose, reset };
    struct Case {
        const char* name;
        std::optional<std::int64_t> announced;
        std::size_t sent;
        Ending ending;
        bool success;
        std::size_t written;
    };
    const Case cases[] = {
        {"all announced bytes", 100, 100, Ending::closeNotify, true, 100},
        {"more than announced", 100, 150, Ending::closeNotify, true, 100},
        {"fewer than announced", 100, 60, Ending::closeNotify, false, 60},
        {"fewer than announced, reset", 100, 60, Ending::reset, false, 60},
        {"announced zero", 0, 0, Ending::closeNotify, true, 0},
        {"unannounced", std::nullopt, 60, Ending::closeNotify, true, 60},
        {"unannounced, plain TCP close", std::nullopt, 60, Ending::tcpClose, false, 60},
        {"unannounced, reset", std::nullopt, 60, Ending::reset, false, 60},
        {"unannounced, nothing sent", std::nullopt, 0, Ending::closeNotify, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        downloadRecorder = std::make_shared<DownloadRecorder>();
        auto stream = probe();
        ScriptedServer server(hostIdentity(), [&c](RawTlsPeer& peer) {
            const auto bytes = generatedBytes(c.sent);
            peer.send(std::string(bytes.begin(), bytes.end()));
            if (c.ending == Ending::reset) {
                // Let the bytes arrive first: the reset must end the stream, not eat its data.
                std::this_thread::sleep_for(100ms);
                linger abort{1, 0};
                ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            } else if (c.ending == Ending::closeNotify) {
                peer.shutdown();
            }
            peer.closeSocket();
        });
        auto task = download(portInfo(server.port()), c.announced);
        ASSERT_NE(task, nullptr);
        task->start(stream);
        ASSERT_TRUE(waitForDownload());
        EXPECT_EQ(downloadRecorder->success, c.success);
        EXPECT_TRUE(downloadRecorder->streamClosedFirst);
        EXPECT_EQ(stream->data().size(), c.written);
        EXPECT_TRUE(isGeneratedPrefix(stream->data()));
        EXPECT_EQ(task->bytesReceived(), static_cast<std::int64_t>(c.written));
    }
}

TEST_F(DownloadTaskTest, AnAnnouncedEmptyPayloadSucceedsOnACleanEndOnly) {
    enum class Ending { closeNotify, tcpClose, reset };
    struct Case {
        const char* name;
        const char* line;
        std::size_t sent;
        Ending ending;
        bool success;
    };
    const Case cases[] = {
        {"announced 0, nothing sent", R"({"payloadSize":0})", 0, Ending::closeNotify, true},
        {"announced 0, bytes come anyway", R"({"payloadSize":0})", 30, Ending::closeNotify, true},
        {"announced 0, bare TCP close", R"({"payloadSize":0})", 0, Ending::tcpClose, false},
        {"announced 0, reset", R"({"payloadSize":0})", 0, Ending::reset, false},
        {"announced 0.5 (not a whole 0)", R"({"payloadSize":0.5})", 0, Ending::closeNotify, false},
        {"no size at all", R"({})", 0, Ending::closeNotify, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        downloadRecorder = std::make_shared<DownloadRecorder>();
        auto stream = probe();
        ScriptedServer server(hostIdentity(), [&c](RawTlsPeer& peer) {
            const auto bytes = generatedBytes(c.sent);
            if (c.sent > 0) peer.send(std::string(bytes.begin(), bytes.end()));
            if (c.ending == Ending::reset) {
                linger abort{1, 0};
                ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            } else if (c.ending == Ending::closeNotify) {
                peer.shutdown();
            }
            peer.closeSocket();
        });
        Json line = Json::parse(c.line);
        line["id"] = 1;
        line["type"] = "kdeconnect.share.request";
        line["body"] = Json::object();
        line["payloadTransferInfo"] = portInfo(server.port());
        auto packet = DataPacket::fromData(line.dump() + "\n");
        ASSERT_TRUE(packet);
        EXPECT_FALSE(packet->payloadSize);
        auto task = DownloadTask::create(*packet, "127.0.0.1", peerIdentity(), hostIdentity().certificate,
                                         downloadLoop, writeLoop->context().get_executor(), main);
        ASSERT_NE(task, nullptr);
        task->setDelegate(downloadRecorder);
        task->start(stream);
        ASSERT_TRUE(waitForDownload());
        EXPECT_EQ(downloadRecorder->success, c.success);
        EXPECT_EQ(stream->data().size(), c.sent);
    }
}

TEST_F(DownloadTaskTest, ServerWithAnotherCertificateGetsNothingWritten) {
    auto stream = probe();
    ScriptedServer server(strangerIdentity(), [](RawTlsPeer& peer) { peer.send("secret"); });
    auto task = download(portInfo(server.port()), 6);
    ASSERT_NE(task, nullptr);
    task->start(stream);
    ASSERT_TRUE(waitForDownload());
    EXPECT_EQ(downloadRecorder->success, false);
    EXPECT_TRUE(stream->data().empty());
    EXPECT_TRUE(logs.contains("network", "DownloadTask: server certificate mismatch"));
    EXPECT_TRUE(logs.contains("network", "DownloadTask error: trustVerificationFailed"));
}

TEST_F(DownloadTaskTest, StalledServersTimeOut) {
    struct Case {
        const char* name;
        bool handshake;  // false: the server accepts and never speaks TLS
        const char* logged;
        std::size_t written;
    };
    const Case cases[] = {
        {"no handshake", false, "DownloadTask error: TLS handshake not finished in 200 ms", 0},
        {"stops sending", true, "DownloadTask error: no data moved for 300 ms", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        downloadRecorder = std::make_shared<DownloadRecorder>();
        auto stream = probe();
        PayloadTransferLimits limits;
        limits.handshakeTimeout = 200ms;
        limits.idleTimeout = 300ms;

        std::uint16_t port = 0;
        const int listener = RawTlsPeer::listenTcp(port);
        std::optional<ScriptedServer> server;
        if (c.handshake) {
            ::close(listener);
            server.emplace(hostIdentity(), [](RawTlsPeer& peer) { peer.send("0123456789"); });
            port = server->port();
        }
        auto task = download(portInfo(port), 100, limits);
        ASSERT_NE(task, nullptr);
        task->start(stream);
        ASSERT_TRUE(waitForDownload());
        if (!c.handshake) ::close(listener);
        EXPECT_EQ(downloadRecorder->success, false);
        EXPECT_TRUE(logs.contains("network", c.logged));
        EXPECT_EQ(stream->data().size(), c.written);
    }
}

}  // namespace
}  // namespace orbilane
