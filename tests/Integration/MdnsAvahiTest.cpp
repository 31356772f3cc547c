// DNS service discovery against a real avahi-daemon: the daemon runs in a network namespace
// this test makes, on a system bus of this test process; the provider talks to it over that
// bus with the Avahi backend, and avahi's own tools check what it published.

#include "AvahiHost.h"
#include "HarnessProcess.h"
#include "Netns.h"

#include "Core/Lan/MDNSDiscoveryProvider.h"
#include "Platform/DnsSdAvahi.h"
#include "fakes/FakeDBusService.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/RecordingMDNSDiscoveryProviderDelegate.h"
#include "fakes/StubHostConfiguration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::AvahiDaemon;
using testing::FakeDBusService;
using testing::HarnessProcess;
using testing::LogCapture;
using testing::ManualMainQueue;
using testing::Netns;
using testing::PrivateSystemBus;
using testing::ScopedMainQueue;
using testing::StubHostConfiguration;
using RecordingDelegate = testing::RecordingMDNSDiscoveryProviderDelegate;

// One line of `avahi-browse -p` output, split at ';'.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> parts;
    std::stringstream stream(line);
    std::string part;
    while (std::getline(stream, part, ';')) parts.push_back(part);
    return parts;
}

class MdnsAvahiTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus = PrivateSystemBus::forThisProcess();
        if (bus == nullptr) GTEST_SKIP() << "cannot start a private system bus";
        ns = Netns::create("mdns");
        if (!ns) GTEST_SKIP() << "no network namespaces here";
        // A backend of this test's own: no client left over from another test's daemon.
        DnsSdBackend::setShared(makeAvahiDnsSdBackend());
    }

    void TearDown() override {
        if (provider) provider->stop();
        provider.reset();
        DnsSdBackend::setShared(nullptr);
        if (HasFailure()) {
            for (const auto& record : logs.records()) {
                std::fprintf(stderr, "[%s] %s\n", record.category.c_str(), record.message.c_str());
            }
            if (avahi) std::fprintf(stderr, "%s", avahi->process().dump().c_str());
        }
    }

    void startDaemon() {
        avahi = AvahiDaemon::start(*ns, *bus, {.hostName = "host-a", .allowInterfaces = ""});
        ASSERT_TRUE(avahi) << "avahi-daemon did not start";
    }

    void startProvider() {
        provider = MDNSDiscoveryProvider::create(config);
        provider->setDelegate(delegate);
        provider->start(1716);
    }

    // A service published by avahi's own tool, as a peer would publish it.
    std::unique_ptr<HarnessProcess> publishPeer(const std::string& id, int port) {
        return HarnessProcess::start("/usr/bin/avahi-publish",
                                     {"-s", id, "_kdeconnect._udp", "1716", "id=" + id, "name=Peer",
                                      "type=phone", "protocol=8", "port=" + std::to_string(port)},
                                     "publish-" + id);
    }

    bool logged(const std::string& text) const { return logs.contains("network", text); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        return main->runUntil([&] { return logged(text); }, timeout);
    }

    PrivateSystemBus* bus = nullptr;
    std::unique_ptr<Netns> ns;
    std::unique_ptr<AvahiDaemon> avahi;
    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scopedMain{main};
    LogCapture logs;
    std::shared_ptr<StubHostConfiguration> config = [] {
        auto host = std::make_shared<StubHostConfiguration>();
        host->name = "Integration Laptop";
        host->id = "orbilane_mdns_test_host";
        return host;
    }();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<MDNSDiscoveryProvider> provider;
};

TEST_F(MdnsAvahiTest, TheHostIsAdvertisedWithItsTxtRecordAndPeersAreFound) {
    startDaemon();
    startProvider();
    ASSERT_TRUE(waitForLog("mDNS registration confirmed: orbilane_mdns_test_host.local"));
    EXPECT_TRUE(logged("mDNS browser ready"));

    // What another host browsing the network sees of us.
    std::vector<std::string> record;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (record.empty() && std::chrono::steady_clock::now() < deadline) {
        const auto browse = testing::runWithBus(*ns, *bus, {"avahi-browse", "-rpt", "_kdeconnect._udp"});
        std::stringstream lines(browse.output);
        std::string line;
        while (std::getline(lines, line)) {
            auto parts = fields(line);
            if (parts.size() >= 10 && parts[0] == "=" && parts[3] == "orbilane_mdns_test_host") record = parts;
        }
        if (record.empty()) std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(record.empty()) << "avahi-browse never listed our service";
    EXPECT_EQ(record[4], "_kdeconnect._udp");
    EXPECT_EQ(record[5], "local");
    EXPECT_EQ(record[6], "host-a.local");
    EXPECT_EQ(record[7], "127.0.0.1");
    EXPECT_EQ(record[8], "1716");
    // avahi-browse prints a record's strings last first.
    EXPECT_EQ(record[9], "\"port=1716\" \"protocol=8\" \"type=laptop\" \"name=Integration Laptop\" "
                         "\"id=orbilane_mdns_test_host\"");

    // A peer: found, resolved to its address, handed over with the port of its TXT record.
    auto peer = publishPeer("peer_on_avahi", 1739);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(main->runUntil([&] { return !delegate->of("peer_on_avahi").empty(); }, 20s))
        << peer->dump();
    const auto found = delegate->of("peer_on_avahi");
    EXPECT_EQ(found.front().host, "127.0.0.1");
    EXPECT_EQ(found.front().port, 1739);
    EXPECT_TRUE(delegate->of("orbilane_mdns_test_host").empty());

    // The peer leaves.
    peer.reset();
    EXPECT_TRUE(waitForLog("mDNS device removed: peer_on_avahi"));

    // Stopping withdraws our record.
    provider->stop();
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        const auto browse = testing::runWithBus(*ns, *bus, {"avahi-browse", "-pt", "_kdeconnect._udp"});
        gone = browse.output.find("orbilane_mdns_test_host") == std::string::npos;
        if (!gone) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(gone);
}

TEST_F(MdnsAvahiTest, WithoutADaemonTheProviderLogsAndKeepsBrowsingUntilOneAppears) {
    startProvider();
    ASSERT_TRUE(waitForLog("mDNS browser failed: Daemon not running (-65563)"));
    EXPECT_TRUE(logged("mDNS registration failed: -65563"));
    EXPECT_TRUE(logged("avahi-daemon not reachable on the system bus: Daemon not running"));
    EXPECT_TRUE(provider->isRunning());

    // The daemon comes up later: the next restart of the browser finds the peer.
    startDaemon();
    auto peer = publishPeer("late_peer", 1716);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(main->runUntil([&] { return !delegate->of("late_peer").empty(); }, 30s)) << peer->dump();
    EXPECT_EQ(delegate->of("late_peer").front().host, "127.0.0.1");
}

TEST_F(MdnsAvahiTest, ADaemonThatStopsAndReturnsIsAFailureTheBrowserRecoversFrom) {
    startDaemon();
    startProvider();
    ASSERT_TRUE(waitForLog("mDNS registration confirmed: orbilane_mdns_test_host.local"));

    ASSERT_TRUE(avahi->stop());
    ASSERT_TRUE(waitForLog("DNS-SD: lost avahi-daemon"));
    ASSERT_TRUE(waitForLog("mDNS browser failed:"));
    ASSERT_TRUE(waitForLog("mDNS registration failed: -65563"));
    EXPECT_TRUE(provider->isRunning());

    startDaemon();
    auto peer = publishPeer("returning_peer", 1716);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(main->runUntil([&] { return !delegate->of("returning_peer").empty(); }, 30s)) << peer->dump();
}

// A daemon that takes the name on the bus and never answers: every call to it waits for the
// bus time-out. Starting and stopping discovery waits for none of them; the failure comes later,
// as any other, once the daemon is gone.
TEST_F(MdnsAvahiTest, AHungDaemonHoldsUpNeitherStartNorStop) {
    FakeDBusService hung(bus->address(), "org.freedesktop.Avahi");
    ASSERT_TRUE(hung.ready());
    auto server = DBusInterface("org.freedesktop.Avahi.Server");
    for (const char* method : {"GetAPIVersion", "GetState", "GetVersionString", "GetHostName", "GetHostNameFqdn",
                               "GetDomainName", "EntryGroupNew", "ServiceBrowserNew"}) {
        server.method(method, "", "", hung.hold());
    }
    ASSERT_TRUE(hung.add("/", {server}));

    startProvider();
    ASSERT_TRUE(hung.waitForCall("GetAPIVersion")) << "the backend never asked the daemon";
    // Started, with the daemon's answer still outstanding: nothing has failed yet.
    ASSERT_TRUE(main->runUntil([&] { return hung.heldCount() == 1; }));
    EXPECT_FALSE(logged("not reachable"));
    EXPECT_FALSE(logged("mDNS registration failed"));
    EXPECT_FALSE(logged("mDNS browser failed"));
    provider->stop();
    EXPECT_FALSE(provider->isRunning());
    EXPECT_FALSE(logged("not reachable"));

    // The daemon leaves: the call it held fails, and so does the connection of the backend.
    hung.disconnect();
    EXPECT_TRUE(waitForLog("avahi-daemon not reachable on the system bus"));
}

}  // namespace
}  // namespace orbilane
