// Received files over real payload sockets on loopback, from phones whose payload servers take
// the connection and then never answer (as one that drips a byte now and then): downloads run
// at most so many per device and in all, the rest wait holding no descriptor, and past the
// waiting bounds a share fails at once with one notice per device and burst. The bounds are lowered here.

#include "Services/Share/ShareService.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Core/Payload/PayloadTestSupport.h"
#include "Services/Share/SharePacket.h"
#include "SimulatedUserNotificationCenter.h"
#include "fakes/RecordingShareSignals.h"
#include "fakes/TestDirectory.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A phone's payload port that takes the TCP connection (in its backlog) and never answers.
struct SilentPayloadServer {
    std::uint16_t port = 0;
    int fd = testing::RawTlsPeer::listenTcp(port);

    ~SilentPayloadServer() { close(); }
    // Whether a download connected.
    bool reached() const {
        pollfd entry{fd, POLLIN, 0};
        return fd >= 0 && ::poll(&entry, 1, 0) == 1;
    }
    // Resets what connected: that download fails.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct ShareDownloadLimitsTest : ::testing::Test {
    testing::LogCapture logs;
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    fs::path root = testing::freshTestDirectory("share-download-limits");
    fs::path downloads = root / "Downloads";
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::shared_ptr<testing::SimulatedUserNotificationCenter> center =
        std::make_shared<testing::SimulatedUserNotificationCenter>();
    std::shared_ptr<EventLoopGroup> writeLoop = std::make_shared<EventLoopGroup>("test-write");
    std::shared_ptr<PayloadLoopPool> loops = [] {
        PayloadLoopPool::Options options;
        options.name = "test-download";
        options.threads = 2;
        return PayloadLoopPool::create(options);
    }();
    std::shared_ptr<ShareService> service;
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> provider = ConnectionProvider::create(host);
    std::vector<std::shared_ptr<testing::FakeLink>> links;
    std::vector<std::unique_ptr<SilentPayloadServer>> servers;

    ShareDownloadLimitsTest() {
        ShareService::Environment environment;
        environment.center = center;
        environment.channel = std::make_shared<ShareHandoffChannel>(
            AppDefaultsStore(std::make_shared<UserDefaults>(root / "share.json",
                                                            UserDefaults::CrossProcess{root / "share.lock"})),
            std::make_shared<testing::RecordingShareSignals>());
        environment.queue = queue;
        environment.downloadFolder = [this] { return downloads; };
        environment.textFolder = root / "texts";
        environment.downloadLimits = {2, 3, 3, 4};
        service = ShareService::create(std::move(environment));
        services->add(service);
    }

    ~ShareDownloadLimitsTest() override {
        service.reset();
        services.reset();
        manager.reset();
        links.clear();
        writeLoop->shutdown();
        loops->shutdown();
        queue->runPending();
    }

    std::shared_ptr<Device> connect(testing::Peer& peer) {
        peer.incoming = {"kdeconnect.share.request"};
        peer.outgoing = {"kdeconnect.share.request"};
        testing::storePeer(*host, peer.id(), peer.certificate(), true);
        links.push_back(testing::FakeLink::open(host, peer.identity(), Connection::TransportKind::lan, peer.certificate()));
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*provider, links.back());
        queue->runPending();
        return manager->device(peer.id());
    }

    // The device shares a file of a megabyte served by a new silent port; its download is real.
    SilentPayloadServer& share(const std::shared_ptr<Device>& device, const std::string& name) {
        servers.push_back(std::make_unique<SilentPayloadServer>());
        DataPacket packet(SharePacket::type, Json{{"filename", name}});
        packet.payloadInfo = Json{{"port", servers.back()->port}};
        packet.payloadSize = 1 << 20;
        packet.downloadTask = DownloadTask::create(packet, "127.0.0.1", testing::hostIdentity(),
                                                   testing::peerIdentity().certificate, loops,
                                                   writeLoop->context().get_executor(), queue);
        device->connectionDidReadPacket(links.back(), packet);
        queue->runPending();
        return *servers.back();
    }

    std::size_t reached() const {
        return static_cast<std::size_t>(
            std::count_if(servers.begin(), servers.end(), [](const auto& server) { return server->reached(); }));
    }
    std::size_t partFiles() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(downloads)) count += entry.path().extension() == ".part";
        return count;
    }
    std::size_t refusalNotices(const std::string& deviceId) const {
        // Built by appending: GCC 12 at -O2 misreads a chain of + here as out of bounds.
        std::string identifier = ShareService::downloadPrefix;
        identifier += "refused.";
        identifier += deviceId;
        return static_cast<std::size_t>(std::count_if(center->requests.begin(), center->requests.end(),
                                                      [&](const auto& r) { return r.identifier == identifier; }));
    }
};

TEST_F(ShareDownloadLimitsTest, SlowDownloadsRunWithinTheirBoundsTheRestWaitOrFailOnce) {
    testing::Peer phone, tablet;
    auto first = connect(phone);

    // Eight shares from one phone: two run, three wait, three fail at once.
    std::vector<SilentPayloadServer*> fromPhone;
    for (int i = 0; i < 2; ++i) fromPhone.push_back(&share(first, "photo" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(queue->runUntil([&] { return reached() == 2; }, 10s));
    const std::size_t twoRunning = openDescriptors();
    for (int i = 2; i < 8; ++i) fromPhone.push_back(&share(first, "photo" + std::to_string(i) + ".jpg"));
    EXPECT_EQ(service->runningDownloads(), 2u);
    EXPECT_EQ(service->waitingDownloads(), 3u);
    EXPECT_EQ(partFiles(), 2u);
    EXPECT_EQ(refusalNotices(phone.id()), 1u) << "one notice for the burst, not one per refused share";
    EXPECT_TRUE(logs.contains("sharing", "Shared file photo7.jpg from " + phone.id() + " not fetched: 2 downloads run"));
    // The waiting and the refused shares hold no descriptor: only the servers' listeners came.
    EXPECT_EQ(openDescriptors(), twoRunning + 6);
    EXPECT_EQ(reached(), 2u);

    // Refusals that keep coming stretch the burst; after a quiet notice's lifetime a new burst
    // gets a notice of its own.
    queue->advance(ShareService::notificationLifetime - 1s);
    share(first, "late0.jpg");
    queue->advance(ShareService::notificationLifetime - 1s);
    share(first, "late1.jpg");
    EXPECT_EQ(refusalNotices(phone.id()), 1u);
    queue->advance(ShareService::notificationLifetime);
    share(first, "late2.jpg");
    EXPECT_EQ(refusalNotices(phone.id()), 2u);
    EXPECT_EQ(service->waitingDownloads(), 3u);

    // A second device gets the one slot left in all, then waits, then is refused.
    auto second = connect(tablet);
    share(second, "a.txt");
    share(second, "b.txt");
    share(second, "c.txt");
    ASSERT_TRUE(queue->runUntil([&] { return reached() == 3; }, 10s));
    EXPECT_EQ(service->runningDownloads(), 3u);
    EXPECT_EQ(service->waitingDownloads(), 4u);
    EXPECT_EQ(refusalNotices(tablet.id()), 1u);

    // A phone's download fails: its oldest waiting share takes the slot.
    fromPhone[0]->close();
    ASSERT_TRUE(queue->runUntil([&] { return fromPhone[2]->reached(); }, 10s));
    EXPECT_EQ(service->runningDownloads(), 3u);
    EXPECT_EQ(service->waitingDownloads(), 3u);
    EXPECT_FALSE(fromPhone[3]->reached());
}

}  // namespace
}  // namespace orbilane
