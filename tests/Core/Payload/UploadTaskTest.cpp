// The upload side alone: port choice, listening, the client check and the time limits, with
// raw clients standing in for peers that misbehave.

#include "Core/Payload/PayloadTestSupport.h"
#include "Platform/NotificationCenter.h"

#include <algorithm>
#include <any>
#include <set>
#include <thread>

namespace orbilane {
namespace {

using namespace testing;

class UploadTaskTest : public PayloadFixture {
protected:
    std::shared_ptr<UploadTask> smallUpload(const PayloadTransferLimits& limits = PayloadTransferLimits{}) {
        return upload(std::make_shared<MemoryInputStream>("payload"), 7, limits);
    }

    // Ports announced as released, in order.
    std::vector<std::uint16_t> released;
    ObserverToken observer = NotificationCenter::defaultCenter().addObserver(
        PayloadPortRegistry::portReleaseNotification,
        [this](const Notification& n) { released.push_back(std::any_cast<std::uint16_t>(n.userInfo)); });
};

TEST_F(UploadTaskTest, NeedsAPayloadStream) {
    DataPacket bare("kdeconnect.ping", Json::object());
    EXPECT_EQ(UploadTask::create(bare, hostIdentity(), peerIdentity().certificate, uploadLoop, main), nullptr);
    EXPECT_TRUE(logs.contains("network", "UploadTask: packet has no payload"));

    // A received packet carries a download task, never a stream to send.
    DataPacket received("kdeconnect.share.request", Json::object());
    received.payloadInfo = portInfo(1739);
    received.downloadTask = download(portInfo(1739), 10);
    ASSERT_NE(received.downloadTask, nullptr);
    EXPECT_EQ(UploadTask::create(received, hostIdentity(), peerIdentity().certificate, uploadLoop, main), nullptr);
    EXPECT_TRUE(logs.contains("network", "UploadTask: packet payload is nil"));
    EXPECT_TRUE(PayloadPortRegistry::usedPorts().empty());
}

TEST_F(UploadTaskTest, PortsUnderContentionAreSharedOutOnceAndReused) {
    // On one loop the closes below reach their tasks in the order they were asked for; tasks on
    // different loops may release their ports in either order.
    uploadLoop = pool("test-upload", 1);
    // 32 tasks wanted at once from 8 threads: the 26 ports go to 26 of them, each port once.
    std::mutex mutex;
    std::vector<std::shared_ptr<UploadTask>> tasks;
    int refused = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                auto task = smallUpload();
                std::lock_guard lock(mutex);
                if (task) {
                    tasks.push_back(std::move(task));
                } else {
                    ++refused;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    ASSERT_EQ(tasks.size(), 26u);
    EXPECT_EQ(refused, 6);
    EXPECT_TRUE(logs.contains("network", "UploadTask: no available port"));
    std::set<std::uint16_t> ports;
    for (const auto& task : tasks) {
        ports.insert(task->listeningPort());
        EXPECT_EQ(task->payloadInfo(), Json({{"port", task->listeningPort()}}));
        EXPECT_FALSE(task->isStarted());
    }
    EXPECT_EQ(ports.size(), 26u);
    EXPECT_EQ(*ports.begin(), PayloadPortRegistry::firstPort);
    EXPECT_EQ(*ports.rbegin(), PayloadPortRegistry::lastPort);
    EXPECT_EQ(PayloadPortRegistry::usedPorts().size(), 26u);

    // The 27th fails cleanly: no task, nothing taken, nothing announced.
    EXPECT_EQ(smallUpload(), nullptr);
    main->runPending();
    EXPECT_TRUE(released.empty());

    // Closing one frees its port, announces it once, tells no delegate, and the next task
    // takes that port: the lowest free one.
    auto byPort = [&](std::uint16_t port) {
        return *std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t->listeningPort() == port; });
    };
    byPort(1745)->close();
    byPort(1745)->close();
    byPort(1741)->close();
    ASSERT_TRUE(main->runUntil([&] { return released.size() == 2; }));
    EXPECT_EQ(released, (std::vector<std::uint16_t>{1745, 1741}));
    auto next = smallUpload();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->listeningPort(), 1741);
    auto after = smallUpload();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->listeningPort(), 1745);
    EXPECT_EQ(smallUpload(), nullptr);

    main->runPending();
    EXPECT_EQ(uploadRecorder->calls, 0);
    EXPECT_EQ(released.size(), 2u);
}

TEST_F(UploadTaskTest, SkipsAPortAnotherSocketHolds) {
    asio::io_context context;
    asio::ip::tcp::acceptor other(context, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 1739));
    auto task = smallUpload();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->listeningPort(), 1740);
    for (const LogRecord& record : logs.records()) EXPECT_LT(record.level, LogLevel::error) << record.message;
}

TEST_F(UploadTaskTest, ListenTimeoutFailsOnceAndReleasesThePort) {
    PayloadTransferLimits limits;
    limits.listenTimeout = 100ms;
    auto task = smallUpload(limits);
    ASSERT_NE(task, nullptr);
    const std::uint16_t port = task->listeningPort();

    ASSERT_TRUE(waitForUpload());
    EXPECT_EQ(uploadRecorder->success, false);
    EXPECT_TRUE(uploadRecorder->onMainThread);
    EXPECT_FALSE(task->isStarted());
    EXPECT_TRUE(logs.contains("network", "UploadTask listen timeout on port " + std::to_string(port)));
    ASSERT_TRUE(main->runUntil([&] { return !released.empty(); }));
    EXPECT_EQ(released, std::vector<std::uint16_t>{port});
    // Nobody listens any more.
    EXPECT_EQ(RawTlsPeer::connectTcp(port), -1);

    main->runUntil([] { return false; }, 200ms);
    EXPECT_EQ(uploadRecorder->calls, 1);
}

TEST_F(UploadTaskTest, CloseWhileListeningTellsNobody) {
    auto task = smallUpload();
    ASSERT_NE(task, nullptr);
    const std::uint16_t port = task->listeningPort();
    task->close();
    ASSERT_TRUE(main->runUntil([&] { return !released.empty(); }));
    EXPECT_EQ(released, std::vector<std::uint16_t>{port});
    EXPECT_EQ(RawTlsPeer::connectTcp(port), -1);
    task.reset();
    main->runUntil([] { return false; }, 100ms);
    EXPECT_EQ(uploadRecorder->calls, 0);
}

TEST_F(UploadTaskTest, OnlyTheExpectedClientCertificateGetsBytes) {
    struct Case {
        const char* name;
        const Identity* client;                  // null: the client presents no certificate
        std::optional<Certificate> expected;     // what the task expects
        const char* logged;
    };
    const Case cases[] = {
        {"expected certificate", &peerIdentity(), peerIdentity().certificate, nullptr},
        {"another device's certificate", &strangerIdentity(), peerIdentity().certificate,
         "UploadTask: client certificate mismatch"},
        {"no certificate", nullptr, peerIdentity().certificate, "UploadTask: no client certificate received"},
        {"nothing expected", &peerIdentity(), std::nullopt, "UploadTask error: trustVerificationFailed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto recorder = std::make_shared<UploadRecorder>();
        DataPacket packet("kdeconnect.share.request", Json::object());
        packet.payload = std::make_shared<MemoryInputStream>("secret");
        packet.payloadSize = 6;
        auto task = UploadTask::create(packet, hostIdentity(), c.expected, uploadLoop, main);
        ASSERT_NE(task, nullptr);
        task->setDelegate(recorder);

        RawTlsPeer client(RawTlsPeer::connectTcp(task->listeningPort()), RawTlsPeer::engine(TLSRole::client, c.client));
        client.handshake();
        const std::string& received = client.receive(6, 3s);
        ASSERT_TRUE(main->runUntil([&] { return recorder->calls > 0; }));
        if (c.logged == nullptr) {
            EXPECT_EQ(received, "secret");
            EXPECT_EQ(recorder->success, true);
        } else {
            EXPECT_EQ(received, "");
            EXPECT_TRUE(client.failed() || client.ended());
            EXPECT_EQ(recorder->success, false);
            EXPECT_TRUE(logs.contains("network", c.logged));
        }
        EXPECT_TRUE(task->isStarted());
    }
}

TEST_F(UploadTaskTest, SecondClientIsRefused) {
    auto task = smallUpload();
    ASSERT_NE(task, nullptr);
    RawTlsPeer first(RawTlsPeer::connectTcp(task->listeningPort()),
                     RawTlsPeer::engine(TLSRole::client, &peerIdentity()));
    ASSERT_TRUE(main->runUntil([&] { return task->isStarted(); }));
    EXPECT_EQ(RawTlsPeer::connectTcp(task->listeningPort()), -1);
    ASSERT_TRUE(first.handshake());
    EXPECT_EQ(first.receive(7), "payload");
    ASSERT_TRUE(waitForUpload());
    EXPECT_EQ(uploadRecorder->success, true);
}

TEST_F(UploadTaskTest, SendsExactlyTheAnnouncedSizeThenCloseNotify) {
    // The stream holds more than announced; the client reads to the end of the TLS stream.
    auto task = upload(std::make_shared<GeneratedInputStream>(3 * 1024 * 1024), 1024 * 1024 + 1);
    ASSERT_NE(task, nullptr);
    RawTlsPeer client(RawTlsPeer::connectTcp(task->listeningPort()),
                      RawTlsPeer::engine(TLSRole::client, &peerIdentity()));
    ASSERT_TRUE(client.handshake());
    const std::string& received = client.receive(SIZE_MAX);
    EXPECT_TRUE(client.ended());
    EXPECT_FALSE(client.failed());
    ASSERT_EQ(received.size(), 1024u * 1024 + 1);
    EXPECT_TRUE(isGeneratedPrefix(std::vector<std::uint8_t>(received.begin(), received.end())));
    ASSERT_TRUE(waitForUpload());
    EXPECT_EQ(uploadRecorder->success, true);
}

TEST_F(UploadTaskTest, StalledClientsTimeOut) {
    struct Case {
        const char* name;
        bool handshake;  // false: the client connects and never speaks TLS
        const char* logged;
    };
    const Case cases[] = {
        {"no handshake", false, "UploadTask error: TLS handshake not finished in 200 ms"},
        {"never reads", true, "UploadTask error: no data moved for 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto recorder = std::make_shared<UploadRecorder>();
        PayloadTransferLimits limits;
        limits.handshakeTimeout = 200ms;
        limits.idleTimeout = 300ms;
        // Far more than the socket buffers hold, so a client that does not read stalls it.
        auto task = upload(std::make_shared<GeneratedInputStream>(256 * 1024 * 1024), 256 * 1024 * 1024, limits);
        ASSERT_NE(task, nullptr);
        task->setDelegate(recorder);
        const std::uint16_t port = task->listeningPort();

        RawTlsPeer client(RawTlsPeer::connectTcp(port), RawTlsPeer::engine(TLSRole::client, &peerIdentity()));
        if (c.handshake) {
            ASSERT_TRUE(client.handshake());
        }
        ASSERT_TRUE(main->runUntil([&] { return recorder->calls > 0; }));
        EXPECT_EQ(recorder->success, false);
        EXPECT_TRUE(logs.contains("network", c.logged));
        ASSERT_TRUE(main->runUntil([&] { return !PayloadPortRegistry::isPortUsed(port); }));
    }
}

}  // namespace
}  // namespace orbilane
