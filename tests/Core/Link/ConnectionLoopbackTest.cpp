// Two hosts in one process, linked over loopback through the real stack: TCP, identity
// exchange, TLS, the post-TLS identity, pairing and packets.

#include "Core/Link/Connection.h"

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Configuration/Configuration.h"
#include "Core/Payload/DownloadTask.h"
#include "Core/Payload/PayloadPortRegistry.h"
#include "Core/Payload/PayloadTestSupport.h"
#include "Core/Payload/PayloadTransferLimits.h"
#include "Core/Utils/Streams.h"
#include "LinkSetup.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "MemoryKeychain.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orbilane {
namespace {

using testing::LinkSetup;

struct RecordingDelegate : ConnectionDelegate, ConnectionPairingDelegate {
    std::vector<Connection::State> states;
    std::vector<DataPacket> received;
    std::vector<PairingStatus> pairingStatuses;
    std::vector<PairingFailure> failures;
    int pairingRequests = 0;

    void connectionDidSwitchToState(const std::shared_ptr<Connection>&, Connection::State state) override {
        states.push_back(state);
    }
    void connectionDidSendPacket(const std::shared_ptr<Connection>&, const DataPacket&, bool) override {}
    void connectionDidReadPacket(const std::shared_ptr<Connection>&, const DataPacket& packet) override {
        received.push_back(packet);
    }
    void connectionCapacityChanged(const std::shared_ptr<Connection>&) override {}
    void connectionReceivedPairingRequest(std::shared_ptr<Connection>, PairingRequest) override { ++pairingRequests; }
    void connectionPairingFailed(std::shared_ptr<Connection>, PairingFailure failure) override {
        failures.push_back(failure);
    }
    void connectionPairingStatusChanged(std::shared_ptr<Connection>, PairingStatus status) override {
        pairingStatuses.push_back(status);
    }
};

struct Host {
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>();
    std::shared_ptr<testing::MemoryKeychain> keychain = std::make_shared<testing::MemoryKeychain>();
    std::shared_ptr<Configuration> config;
    std::shared_ptr<LinkSetup> setup;
    std::shared_ptr<Connection> link;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();

    Host(const std::string& name, std::shared_ptr<EventLoopGroup> group) {
        config = std::make_shared<Configuration>(defaults, Configuration::Environment{keychain, nullptr, nullptr});
        config->deviceConfig("unused");  // nothing; keeps the store non-empty for realism
        setup = std::make_shared<LinkSetup>(config, group);
        setup->setOpenHandler([this](const std::shared_ptr<Connection>& connection) {
            link = connection;
            connection->setDelegate(delegate);
            connection->setPairingDelegate(delegate);
        });
        (void)name;
    }
};

class ConnectionLoopbackTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::ManualMainQueue> main = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scope{main};
    std::shared_ptr<EventLoopGroup> group = std::make_shared<EventLoopGroup>("test-lan");
    Host a{"a", group};
    Host b{"b", group};

    void TearDown() override {
        if (a.link) a.link->close();
        if (b.link) b.link->close();
        a.setup->stop();
        b.setup->stop();
        main->runUntil([] { return false; }, std::chrono::milliseconds(50));
        group->shutdown();
    }

    bool linkBoth() {
        auto port = a.setup->listen();
        if (!port) return false;
        auto address = SocketAddress::fromIPv4("127.0.0.1").value();
        address.setPort(*port);
        b.setup->connect(address, DataPacket::identityPacket(*a.config));
        return main->runUntil([&] { return a.link && b.link; });
    }
};

TEST_F(ConnectionLoopbackTest, LinksOpenOverTlsAndSeeEachOthersCertificate) {
    ASSERT_TRUE(linkBoth());
    EXPECT_EQ(a.link->state(), Connection::State::Open);
    EXPECT_EQ(b.link->state(), Connection::State::Open);
    EXPECT_EQ(a.link->peerCertificate(), b.config->hostCertificate()->certificate);
    EXPECT_EQ(b.link->peerCertificate(), a.config->hostCertificate()->certificate);
    EXPECT_EQ(a.link->identity()->getDeviceId().value(), b.config->hostDeviceId());
    EXPECT_EQ(b.link->identity()->getDeviceId().value(), a.config->hostDeviceId());
    EXPECT_EQ(a.link->pairingStatus(), PairingStatus::Unpaired);
}

TEST_F(ConnectionLoopbackTest, PairingThenPacketsFlow) {
    ASSERT_TRUE(linkBoth());
    b.link->requestPairing();
    ASSERT_TRUE(main->runUntil([&] { return a.delegate->pairingRequests == 1; }));
    ASSERT_TRUE(a.link->verificationCode());
    EXPECT_EQ(a.link->verificationCode(), b.link->verificationCode());

    a.link->acceptPairing();
    ASSERT_TRUE(main->runUntil([&] { return b.link->pairingStatus() == PairingStatus::Paired; }));
    EXPECT_EQ(a.link->pairingStatus(), PairingStatus::Paired);
    EXPECT_EQ(a.config->deviceConfig(b.config->hostDeviceId())->certificate(), b.config->hostCertificate()->certificate);
    EXPECT_EQ(b.config->deviceConfig(a.config->hostDeviceId())->certificate(), a.config->hostCertificate()->certificate);

    std::optional<std::pair<bool, bool>> result;
    a.link->send(DataPacket("kdeconnect.ping", Json{{"message", "hi"}}),
                 [&](bool sent, bool payload) { result = {sent, payload}; });
    ASSERT_TRUE(main->runUntil([&] { return !b.delegate->received.empty() && result; }));
    EXPECT_EQ(b.delegate->received.back().body["message"], "hi");
    EXPECT_EQ(*result, std::make_pair(true, false));
}

// Binds payload ports: runs under the payload port lock (see tests/CMakeLists.txt).
class PayloadLinkTest : public ConnectionLoopbackTest {
protected:
    struct DownloadResult : DownloadTaskDelegate {
        std::optional<bool> success;
        void downloadTaskFinished(const std::shared_ptr<PayloadDownload>&, bool ok) override { success = ok; }
    };

    bool pair() {
        if (!linkBoth()) return false;
        b.link->requestPairing();
        if (!main->runUntil([&] { return a.delegate->pairingRequests == 1; })) return false;
        a.link->acceptPairing();
        return main->runUntil([&] { return b.link->pairingStatus() == PairingStatus::Paired; });
    }
};

TEST_F(PayloadLinkTest, PayloadTravelsOverItsOwnSocketAndCompletesOnce) {
    ASSERT_TRUE(pair());
    std::vector<std::uint8_t> bytes(1 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    DataPacket packet("kdeconnect.share.request", Json{{"filename", "blob.bin"}});
    packet.payload = std::make_shared<MemoryInputStream>(bytes);
    packet.payloadSize = static_cast<std::int64_t>(bytes.size());

    std::vector<std::pair<bool, bool>> results;
    a.link->send(packet, [&](bool sent, bool payload) { results.emplace_back(sent, payload); });
    ASSERT_TRUE(main->runUntil([&] { return !b.delegate->received.empty(); }));
    const DataPacket& received = b.delegate->received.back();
    ASSERT_TRUE(received.downloadTask);
    ASSERT_TRUE(received.payloadInfo);
    EXPECT_EQ(received.payloadSize, static_cast<std::int64_t>(bytes.size()));

    auto sink = std::make_shared<MemoryOutputStream>();
    auto result = std::make_shared<DownloadResult>();
    received.downloadTask->setDelegate(result);
    received.downloadTask->start(sink);
    ASSERT_TRUE(main->runUntil([&] { return result->success && !results.empty(); }));
    EXPECT_TRUE(*result->success);
    EXPECT_EQ(sink->data(), bytes);
    main->runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(results, (std::vector<std::pair<bool, bool>>{{true, true}}));
    EXPECT_FALSE(a.link->hasActiveUploadTasks());
}

TEST_F(PayloadLinkTest, UnfetchedPayloadReportsPacketSentOnlyAndIsNotTakenBack) {
    const auto saved = PayloadTransferLimits::defaults();
    PayloadTransferLimits::defaults().listenTimeout = std::chrono::milliseconds(300);
    ASSERT_TRUE(pair());
    DataPacket packet("kdeconnect.share.request", Json{{"filename", "never-fetched.bin"}});
    packet.payload = std::make_shared<MemoryInputStream>(std::string(1000, 'x'));
    packet.payloadSize = 1000;

    std::vector<std::pair<bool, bool>> results;
    a.link->send(packet, [&](bool sent, bool payload) { results.emplace_back(sent, payload); });
    ASSERT_TRUE(main->runUntil([&] { return !b.delegate->received.empty(); }));
    // Written but not fetched: nothing to take back, and the port is still held.
    EXPECT_TRUE(a.link->reclaimUnsentPackets().empty());
    EXPECT_FALSE(PayloadPortRegistry::usedPorts().empty());

    // Nobody fetches it: the listen time-out ends the upload.
    ASSERT_TRUE(main->runUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, (std::vector<std::pair<bool, bool>>{{true, false}}));
    EXPECT_TRUE(main->runUntil([] { return PayloadPortRegistry::usedPorts().empty(); }));
    PayloadTransferLimits::defaults() = saved;
}

TEST_F(PayloadLinkTest, CloseAfterWritingWaitsForTheRunningUpload) {
    ASSERT_TRUE(pair());
    // Large enough that the upload is still running when the close is asked for.
    std::vector<std::uint8_t> bytes(64 << 20, 0x5a);
    DataPacket packet("kdeconnect.share.request", Json{{"filename", "big.bin"}});
    packet.payload = std::make_shared<MemoryInputStream>(bytes);
    packet.payloadSize = static_cast<std::int64_t>(bytes.size());
    std::vector<std::pair<bool, bool>> results;
    a.link->send(packet, [&](bool sent, bool payload) { results.emplace_back(sent, payload); });
    ASSERT_TRUE(main->runUntil([&] { return !b.delegate->received.empty(); }));

    auto sink = std::make_shared<MemoryOutputStream>();
    auto result = std::make_shared<DownloadResult>();
    b.delegate->received.back().downloadTask->setDelegate(result);
    b.delegate->received.back().downloadTask->start(sink);
    ASSERT_TRUE(main->runUntil([&] { return a.link->hasActiveUploadTasks(); }));
    testing::LogCapture log;
    a.link->closeAfterWriting();
    EXPECT_TRUE(log.contains("network", "Connection: deferring close until uploads complete"));
    EXPECT_EQ(a.link->state(), Connection::State::Open);

    ASSERT_TRUE(main->runUntil([&] { return result->success && b.link->state() == Connection::State::Closed; }));
    EXPECT_TRUE(*result->success);
    EXPECT_EQ(sink->data().size(), bytes.size());
    EXPECT_TRUE(log.contains("network", "Connection: all uploads complete, closing now"));
    ASSERT_TRUE(main->runUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results.front(), std::make_pair(true, true));
}

TEST_F(PayloadLinkTest, EightPayloadsToOneDeviceAtOnceArriveWhole) {
    ASSERT_TRUE(pair());
    constexpr int kCount = 8;
    std::vector<std::uint64_t> sizes;
    std::vector<std::vector<std::pair<bool, bool>>> results(kCount);
    for (int i = 0; i < kCount; ++i) {
        sizes.push_back((24u << 20) + static_cast<std::uint64_t>(i) * 4099);
        DataPacket packet("kdeconnect.share.request", Json{{"filename", "part.bin"}, {"index", i}});
        packet.payload = std::make_shared<testing::GeneratedInputStream>(sizes[i], std::nullopt, i);
        packet.payloadSize = static_cast<std::int64_t>(sizes[i]);
        a.link->send(packet, [&results, i](bool sent, bool payload) { results[i].emplace_back(sent, payload); });
    }
    ASSERT_TRUE(main->runUntil([&] { return b.delegate->received.size() >= kCount; }));

    // All eight downloads start before any of them can be done.
    std::vector<std::shared_ptr<testing::VerifyingOutputStream>> sinks(kCount);
    std::vector<std::shared_ptr<DownloadResult>> downloads(kCount);
    for (const DataPacket& received : b.delegate->received) {
        ASSERT_TRUE(received.downloadTask);
        const int index = received.body["index"].get<int>();
        ASSERT_TRUE(index >= 0 && index < kCount && !sinks[index]);
        sinks[index] = std::make_shared<testing::VerifyingOutputStream>(index);
        downloads[index] = std::make_shared<DownloadResult>();
        received.downloadTask->setDelegate(downloads[index]);
    }
    for (const DataPacket& received : b.delegate->received) {
        received.downloadTask->start(sinks[received.body["index"].get<int>()]);
    }
    ASSERT_TRUE(main->runUntil(
        [&] {
            return std::all_of(downloads.begin(), downloads.end(), [](const auto& d) { return d->success; }) &&
                   std::all_of(results.begin(), results.end(), [](const auto& r) { return !r.empty(); });
        },
        std::chrono::seconds(60)));
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(*downloads[i]->success);
        EXPECT_EQ(sinks[i]->count(), sizes[i]);
        EXPECT_TRUE(sinks[i]->intact());
        EXPECT_EQ(results[i], (std::vector<std::pair<bool, bool>>{{true, true}}));
    }
    EXPECT_TRUE(main->runUntil([] { return PayloadPortRegistry::usedPorts().empty(); }));
}

TEST_F(PayloadLinkTest, LinkPacketsKeepTheirOrderBothWaysWhileAPayloadRuns) {
    ASSERT_TRUE(pair());
    constexpr std::uint64_t kSize = 256u << 20;
    DataPacket packet("kdeconnect.share.request", Json{{"filename", "large.bin"}});
    packet.payload = std::make_shared<testing::GeneratedInputStream>(kSize);
    packet.payloadSize = static_cast<std::int64_t>(kSize);
    std::vector<std::pair<bool, bool>> results;
    a.link->send(packet, [&](bool sent, bool payload) { results.emplace_back(sent, payload); });
    ASSERT_TRUE(main->runUntil([&] { return !b.delegate->received.empty(); }));
    auto sink = std::make_shared<testing::VerifyingOutputStream>();
    auto result = std::make_shared<DownloadResult>();
    const auto download = b.delegate->received.back().downloadTask;
    download->setDelegate(result);
    download->start(sink);
    b.delegate->received.clear();
    ASSERT_TRUE(main->runUntil([&] { return sink->count() >= (16u << 20); }));

    constexpr int kPackets = 200;
    for (int n = 0; n < kPackets; ++n) {
        a.link->send(DataPacket("kdeconnect.ping", Json{{"n", n}}), nullptr);
        b.link->send(DataPacket("kdeconnect.ping", Json{{"n", n}}), nullptr);
    }
    ASSERT_TRUE(main->runUntil([&] {
        return b.delegate->received.size() >= kPackets && a.delegate->received.size() >= kPackets;
    }));
    for (const auto* delegate : {b.delegate.get(), a.delegate.get()}) {
        ASSERT_EQ(delegate->received.size(), static_cast<std::size_t>(kPackets));
        for (int n = 0; n < kPackets; ++n) EXPECT_EQ(delegate->received[n].body["n"], n);
    }

    ASSERT_TRUE(main->runUntil([&] { return result->success && !results.empty(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(*result->success);
    EXPECT_EQ(sink->count(), kSize);
    EXPECT_TRUE(sink->intact());
    EXPECT_EQ(results, (std::vector<std::pair<bool, bool>>{{true, true}}));
}

}  // namespace
}  // namespace orbilane

namespace orbilane {
namespace {

TEST(AcceptedStreamTest, IPv4PeerOfADualStackListenerIsRecordedUnmapped) {
    auto queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped(queue);
    auto config = std::make_shared<Configuration>(
        std::make_shared<UserDefaults>(),
        Configuration::Environment{std::make_shared<testing::MemoryKeychain>(), nullptr, nullptr});
    auto group = std::make_shared<EventLoopGroup>("accept-test");
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context);
    acceptor.open(asio::ip::tcp::v6());
    acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind({asio::ip::address_v6::any(), 0});
    acceptor.listen();
    asio::ip::tcp::socket client(context);
    client.connect({asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()});
    asio::ip::tcp::socket accepted(group->context());
    acceptor.accept(accepted);
    const auto clientPort = client.local_endpoint().port();

    auto link = Connection::createWithSocket(std::move(accepted), config, group);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->peerAddress().isIPv4());
    EXPECT_EQ(link->peerAddress().description(), "127.0.0.1:" + std::to_string(clientPort));
    link->close();
    group->shutdown();
}

}  // namespace
}  // namespace orbilane
