#include "Core/Lan/MDNSDiscoveryProvider.h"

#include "Platform/SerialQueue.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/RecordingMDNSDiscoveryProviderDelegate.h"
#include "fakes/SimulatedDnsSd.h"
#include "fakes/StubHostConfiguration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualMainQueue;
using testing::ScopedMainQueue;
using testing::SimulatedDnsSd;
using testing::StubHostConfiguration;
using RecordingDelegate = testing::RecordingMDNSDiscoveryProviderDelegate;
using Discovery = RecordingDelegate::Discovery;

DnsSdTxtRecord peerTxt(const std::string& id, std::optional<std::string> port) {
    DnsSdTxtRecord txt;
    EXPECT_EQ(txt.setValue("id", id), 0);
    EXPECT_EQ(txt.setValue("name", "Phone"), 0);
    EXPECT_EQ(txt.setValue("type", "phone"), 0);
    EXPECT_EQ(txt.setValue("protocol", "8"), 0);
    if (port) {
        EXPECT_EQ(txt.setValue("port", *port), 0);
    }
    return txt;
}

// The browser queue is the test's main queue: everything runs in virtual time on this thread.
class MDNSDiscoveryProviderTest : public ::testing::Test {
protected:
    MDNSDiscoveryProviderTest() {
        config->id = "abc123";
        provider = MDNSDiscoveryProvider::createWithBackend(config, backend);
        provider->setDelegate(delegate);
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scopedMain{queue};
    LogCapture logs;
    std::shared_ptr<SimulatedDnsSd> backend = std::make_shared<SimulatedDnsSd>(queue);
    std::shared_ptr<StubHostConfiguration> config = std::make_shared<StubHostConfiguration>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<MDNSDiscoveryProvider> provider;

    bool logged(const std::string& text) const { return logs.contains("network", text); }
    std::size_t countLogged(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& record : logs.records()) {
            if (record.category == "network" && record.message.find(text) != std::string::npos) ++count;
        }
        return count;
    }
};

TEST_F(MDNSDiscoveryProviderTest, AdvertisesTheHostUnderItsDeviceIdWithTheTxtItemsInOrder) {
    provider->start(1716);
    queue->runPending();

    ASSERT_EQ(backend->liveRegistrations().size(), 1u);
    const auto service = backend->liveRegistrations().front().service;
    EXPECT_EQ(service.name, "abc123");
    EXPECT_EQ(service.type, "_kdeconnect._udp");
    EXPECT_EQ(service.domain, "local");
    EXPECT_EQ(service.port, 1716);
    EXPECT_EQ(service.interfaceIndex, 0);
    EXPECT_FALSE(service.host.has_value());
    EXPECT_TRUE(service.includePeerToPeer);
    using Item = DnsSdTxtRecord::Item;
    EXPECT_EQ(service.txt.items(), (std::vector<Item>{{"id", "abc123"},
                                                     {"name", "Test Laptop"},
                                                     {"type", "laptop"},
                                                     {"protocol", "8"},
                                                     {"port", "1716"}}));

    EXPECT_EQ(backend->queueLabels(), std::vector<std::string>{"org.zentrovia.MDNSBrowser"});
    EXPECT_TRUE(provider->isRunning());
    EXPECT_EQ(provider->tcpPort(), 1716);
    EXPECT_TRUE(logged("mDNS advertisement started for abc123"));
    EXPECT_TRUE(logged("mDNS provider started on port 1716"));
    EXPECT_TRUE(logged("mDNS browser ready"));
    EXPECT_TRUE(logged("mDNS registration confirmed: abc123.local"));
}

TEST_F(MDNSDiscoveryProviderTest, TxtTypeItemNamesEachDeviceType) {
    const std::vector<std::pair<DeviceType, std::string>> cases = {
        {DeviceType::Unknown, "unknown"}, {DeviceType::Desktop, "desktop"}, {DeviceType::Laptop, "laptop"},
        {DeviceType::Phone, "phone"},     {DeviceType::Tablet, "tablet"},   {DeviceType::TV, "tv"},
    };
    for (const auto& [type, text] : cases) {
        config->type = type;
        auto another = MDNSDiscoveryProvider::createWithBackend(config, backend);
        another->start(1739);
        const auto live = backend->liveRegistrations();
        ASSERT_EQ(live.size(), 1u) << text;
        EXPECT_EQ(live.front().service.txt.value("type"), text);
        EXPECT_EQ(live.front().service.txt.value("port"), "1739");
        another->stop();
    }
}

TEST_F(MDNSDiscoveryProviderTest, TxtValuesStopAtAZeroByteAndFitOneItem) {
    EXPECT_EQ(MDNSAdvertisementService::txtValue(std::string("Desk\0top", 8)), "Desk");
    EXPECT_EQ(MDNSAdvertisementService::txtValue(std::string(300, 'x')).size(), 255u);

    // "name" "=" and 250 bytes make 255: the most one TXT string holds.
    config->name = std::string(250, 'n');
    provider->start(1716);
    ASSERT_EQ(backend->liveRegistrations().size(), 1u);
    EXPECT_EQ(backend->liveRegistrations().front().service.txt.value("name")->size(), 250u);
}

TEST_F(MDNSDiscoveryProviderTest, ANameTooLongForOneTxtItemLeavesTheHostUnadvertisedButBrowsing) {
    config->name = std::string(251, 'n');
    provider->start(1716);
    queue->runPending();

    EXPECT_TRUE(backend->registrations().empty());
    EXPECT_TRUE(logged("mDNS registration failed: -65549"));
    EXPECT_FALSE(logged("mDNS advertisement started"));
    EXPECT_EQ(backend->liveBrowsers(), 1u);
    EXPECT_TRUE(provider->isRunning());
}

TEST_F(MDNSDiscoveryProviderTest, RegistrationFailuresAreLoggedAndNotRetried) {
    // Refused at once.
    backend->refuseNextRegistration(DnsSdErrorCode::serviceNotRunning);
    provider->start(1716);
    queue->runPending();
    EXPECT_TRUE(logged("mDNS registration failed: -65563"));
    EXPECT_TRUE(backend->registrations().empty());
    EXPECT_EQ(backend->liveBrowsers(), 1u);
    // No daemon is a notice, told once over the restarts that meet it again.
    provider->stop();
    backend->refuseNextRegistration(DnsSdErrorCode::serviceNotRunning);
    provider->start(1716);
    queue->runPending();
    EXPECT_EQ(countLogged("mDNS registration failed: -65563"), 2u);
    std::size_t notices = 0;
    for (const auto& record : logs.records()) {
        if (record.message.find("mDNS registration failed: -65563") == std::string::npos) continue;
        EXPECT_NE(record.level, LogLevel::error);
        if (record.level == LogLevel::notice) ++notices;
    }
    EXPECT_EQ(notices, 1u);

    // Failing later, through the callback: the registration is dropped.
    provider->stop();
    provider->start(1716);
    queue->runPending();
    ASSERT_EQ(backend->liveRegistrations().size(), 1u);
    backend->failRegistrations(DnsSdErrorCode::nameConflict);
    queue->runPending();
    EXPECT_TRUE(logged("mDNS registration failed: -65548"));
    bool error = false;
    for (const auto& record : logs.records()) {
        error = error || (record.level == LogLevel::error && record.message == "mDNS registration failed: -65548");
    }
    EXPECT_TRUE(error) << "a refusal by a running daemon is an error";
    EXPECT_TRUE(backend->liveRegistrations().empty());
    queue->advance(60s);
    EXPECT_TRUE(backend->liveRegistrations().empty());
    EXPECT_EQ(backend->liveBrowsers(), 1u);
}

TEST_F(MDNSDiscoveryProviderTest, OwnAdvertisementIsIgnoredWhenBrowsed) {
    provider->start(1716);
    queue->runPending();
    // The browser saw our own registration...
    ASSERT_EQ(backend->liveRegistrations().size(), 1u);
    // ...and neither resolved it nor recorded it.
    EXPECT_EQ(backend->connectionsStarted(), 0u);
    EXPECT_TRUE(provider->discoveredDeviceIds().empty());
    EXPECT_FALSE(logged("mDNS discovered new device"));
    queue->advance(10s);
    EXPECT_TRUE(delegate->discoveries.empty());
}

TEST_F(MDNSDiscoveryProviderTest, APeerIsFoundResolvedAndHandedOverOnceOnTheMainQueue) {
    provider->start(1716);
    queue->runPending();
    backend->publish("peer1", peerTxt("peer1", "1739"), SimulatedDnsSd::Resolution::address("10.77.0.2"));
    queue->runPending();

    EXPECT_EQ(delegate->discoveries, (std::vector<Discovery>{{"10.77.0.2", 1739, "peer1", true}}));
    ASSERT_EQ(backend->connectionsStarted(), 1u);
    EXPECT_EQ(backend->connectionEndpoints().front().name, "peer1");
    EXPECT_EQ(provider->discoveredDeviceIds(), std::set<std::string>{"peer1"});
    EXPECT_TRUE(logged("mDNS discovered new device: peer1 at peer1._kdeconnect._udp.local%sim0"));
    EXPECT_TRUE(logged("mDNS resolved peer1 to 10.77.0.2:1739"));

    // Nothing more comes of it: no time-out, no second hand-over.
    queue->advance(30s);
    EXPECT_EQ(delegate->discoveries.size(), 1u);
    EXPECT_FALSE(logged("timeout"));
}

TEST_F(MDNSDiscoveryProviderTest, AnIpv6PeerIsHandedOverWithItsAddressText) {
    provider->start(1716);
    backend->publish("peer6", peerTxt("peer6", "1716"),
                     SimulatedDnsSd::Resolution::address("fe80::1%veth0", DnsSdHostPortEndpoint::HostKind::ipv6));
    queue->runPending();
    EXPECT_EQ(delegate->discoveries, (std::vector<Discovery>{{"fe80::1%veth0", 1716, "peer6", true}}));
}

TEST_F(MDNSDiscoveryProviderTest, ThePortComesFromAValidTxtPortElse1716) {
    struct Case {
        std::string name;
        std::optional<DnsSdTxtRecord> txt;
        std::uint16_t expected;
    };
    DnsSdTxtRecord keyOnly = peerTxt("x", std::nullopt);
    ASSERT_EQ(keyOnly.setValue("port", std::nullopt), 0);
    const std::vector<Case> cases = {
        {"p-1739", peerTxt("p", "1739"), 1739},
        {"p-65535", peerTxt("p", "65535"), 65535},
        {"p-abc", peerTxt("p", "abc"), 1716},
        {"p-empty", peerTxt("p", ""), 1716},
        {"p-missing", peerTxt("p", std::nullopt), 1716},
        {"p-key-only", keyOnly, 1716},
        {"p-too-big", peerTxt("p", "65536"), 1716},
        {"p-negative", peerTxt("p", "-1"), 1716},
        {"p-plus", peerTxt("p", "+17"), 1716},
        {"p-space", peerTxt("p", " 1739"), 1716},
        {"p-trailing", peerTxt("p", "1739x"), 1716},
        {"p-no-txt", std::nullopt, 1716},
    };
    provider->start(1716);
    for (const auto& c : cases) backend->publish(c.name, c.txt);
    queue->runPending();

    ASSERT_EQ(delegate->discoveries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(delegate->discoveries[i].deviceId, cases[i].name);
        EXPECT_EQ(delegate->discoveries[i].port, cases[i].expected) << cases[i].name;
    }
    EXPECT_TRUE(logged("mDNS discovery: TXT record not yet available for p-no-txt, using default port"));
    EXPECT_EQ(countLogged("TXT record not yet available"), 1u);
}

TEST_F(MDNSDiscoveryProviderTest, AChangedServiceIsResolvedAgainAndARemovedOneIsNewWhenItReturns) {
    provider->start(1716);
    backend->publish("peer1", peerTxt("peer1", "1716"));
    queue->runPending();
    EXPECT_EQ(countLogged("mDNS discovered new device: peer1"), 1u);

    backend->publish("peer1", peerTxt("peer1", "1739"));
    queue->runPending();
    EXPECT_EQ(countLogged("mDNS re-resolving changed device: peer1"), 1u);
    EXPECT_EQ(countLogged("mDNS discovered new device: peer1"), 1u);
    ASSERT_EQ(delegate->discoveries.size(), 2u);
    EXPECT_EQ(delegate->discoveries[1].port, 1739);

    backend->withdraw("peer1");
    queue->runPending();
    EXPECT_TRUE(logged("mDNS device removed: peer1"));
    EXPECT_TRUE(provider->discoveredDeviceIds().empty());
    EXPECT_EQ(delegate->discoveries.size(), 2u);  // removal is not handed over

    backend->publish("peer1", peerTxt("peer1", "1716"));
    queue->runPending();
    EXPECT_EQ(countLogged("mDNS discovered new device: peer1"), 2u);
    EXPECT_EQ(delegate->discoveries.size(), 3u);
}

TEST_F(MDNSDiscoveryProviderTest, AResolutionNotReadyWithinFiveSecondsIsDropped) {
    provider->start(1716);
    backend->publish("slow", peerTxt("slow", "1716"), SimulatedDnsSd::Resolution::neverReady());
    queue->runPending();

    queue->advance(4999ms);
    EXPECT_FALSE(logged("mDNS endpoint resolution timeout"));
    queue->advance(1ms);
    EXPECT_TRUE(logged("mDNS endpoint resolution timeout for slow"));
    queue->advance(30s);
    EXPECT_TRUE(delegate->discoveries.empty());
}

TEST_F(MDNSDiscoveryProviderTest, UnusableResolutionsAreLoggedAndNotHandedOver) {
    provider->start(1716);
    backend->publish("named", peerTxt("named", "1716"), SimulatedDnsSd::Resolution::hostName("phone.local"));
    backend->publish("broken", peerTxt("broken", "1716"),
                     SimulatedDnsSd::Resolution::failing({DnsSdErrorCode::noSuchName, "Not found"}));
    queue->runPending();
    queue->advance(10s);

    EXPECT_TRUE(logged("mDNS: could not extract address for named"));
    EXPECT_TRUE(logged("mDNS endpoint resolution failed for broken: Not found (-65538)"));
    EXPECT_FALSE(logged("timeout"));
    EXPECT_TRUE(delegate->discoveries.empty());
}

TEST_F(MDNSDiscoveryProviderTest, AFailedBrowserRestartsFiveSecondsLaterEveryTime) {
    provider->start(1716);
    queue->runPending();
    ASSERT_EQ(backend->browsersStarted(), 1u);

    for (std::size_t round = 1; round <= 3; ++round) {
        backend->failBrowsers({DnsSdErrorCode::serviceNotRunning, "Daemon not running"});
        queue->runPending();
        EXPECT_EQ(countLogged("mDNS browser failed: Daemon not running (-65563)"), round);
        queue->advance(4999ms);
        EXPECT_EQ(backend->browsersStarted(), round);
        queue->advance(1ms);
        EXPECT_EQ(backend->browsersStarted(), round + 1);
        EXPECT_EQ(backend->liveBrowsers(), 1u);  // the new browser replaced the failed one
    }

    // The restarted browser works: a peer shows up through it.
    backend->publish("peer1", peerTxt("peer1", "1716"));
    queue->runPending();
    EXPECT_EQ(delegate->discoveries.size(), 1u);
}

// Without a daemon every restart fails alike: a notice once (a desktop without mDNS is no
// fault), then debug lines; a different failure is told, and so is the first one again once a
// browser was ready in between. A failure of a daemon that is there is an error.
TEST_F(MDNSDiscoveryProviderTest, ABrowserFailingAtEveryRestartIsToldOnce) {
    const auto told = [&](LogLevel level, const std::string& text) {
        std::size_t count = 0;
        for (const auto& record : logs.records()) {
            if (record.level == level && record.message.find(text) != std::string::npos) ++count;
        }
        return count;
    };
    const auto errors = [&](const std::string& text) { return told(LogLevel::error, text); };
    const auto notices = [&](const std::string& text) { return told(LogLevel::notice, text); };
    const std::string notRunning = "mDNS browser failed: Daemon not running (-65563)";
    backend->failBrowsersAtStart(DnsSdFailure{DnsSdErrorCode::serviceNotRunning, "Daemon not running"});
    provider->start(1716);
    queue->runPending();
    queue->advance(60s);
    EXPECT_EQ(backend->browsersStarted(), 13u);
    EXPECT_EQ(countLogged(notRunning), 13u);
    EXPECT_EQ(notices(notRunning), 1u);
    EXPECT_EQ(errors(notRunning), 0u);

    backend->failBrowsersAtStart(DnsSdFailure{DnsSdErrorCode::serviceNotRunning, "Daemon connection failed"});
    queue->advance(5s);
    EXPECT_EQ(notices("mDNS browser failed: Daemon connection failed"), 1u);

    // The daemon comes, then goes: told again.
    backend->failBrowsersAtStart(std::nullopt);
    queue->advance(5s);
    ASSERT_TRUE(logged("mDNS browser ready"));
    backend->failBrowsers({DnsSdErrorCode::serviceNotRunning, "Daemon not running"});
    queue->runPending();
    EXPECT_EQ(notices(notRunning), 2u);

    backend->failBrowsersAtStart(DnsSdFailure{DnsSdErrorCode::badState, "Bad state"});
    queue->advance(5s);
    EXPECT_EQ(errors("mDNS browser failed: Bad state (-65542)"), 1u);
    EXPECT_EQ(errors("mDNS browser failed"), 1u);
}

TEST_F(MDNSDiscoveryProviderTest, ABrowserRestartDueAfterStopDoesNothing) {
    provider->start(1716);
    queue->runPending();
    backend->failBrowsers({DnsSdErrorCode::serviceNotRunning, "Daemon connection failed"});
    queue->runPending();
    provider->stop();
    queue->advance(10s);
    EXPECT_EQ(backend->browsersStarted(), 1u);
    EXPECT_EQ(backend->liveBrowsers(), 0u);
}

TEST_F(MDNSDiscoveryProviderTest, StartAndStopTwiceHaveNoFurtherEffect) {
    provider->start(1716);
    provider->start(1740);
    queue->runPending();
    EXPECT_EQ(backend->registrations().size(), 1u);
    EXPECT_EQ(backend->browsersStarted(), 1u);
    EXPECT_EQ(provider->tcpPort(), 1716);
    EXPECT_EQ(countLogged("mDNS provider started"), 1u);

    provider->stop();
    provider->stop();
    queue->runPending();
    EXPECT_FALSE(provider->isRunning());
    EXPECT_EQ(countLogged("mDNS provider stopped"), 1u);
    EXPECT_TRUE(backend->liveRegistrations().empty());
    EXPECT_EQ(backend->liveBrowsers(), 0u);
    EXPECT_TRUE(logged("mDNS browser cancelled"));
}

TEST_F(MDNSDiscoveryProviderTest, StopForgetsPeersAndHandsNothingOverAfterwards) {
    // A browser queue apart from the main queue, to stop between resolution and hand-in.
    auto browserQueue = std::make_shared<ManualMainQueue>();
    backend = std::make_shared<SimulatedDnsSd>(browserQueue);
    provider = MDNSDiscoveryProvider::createWithBackend(config, backend);
    provider->setDelegate(delegate);

    provider->start(1716);
    backend->publish("peer1", peerTxt("peer1", "1716"));
    browserQueue->runPending();
    ASSERT_TRUE(logged("mDNS resolved peer1"));
    EXPECT_EQ(provider->discoveredDeviceIds(), std::set<std::string>{"peer1"});

    provider->stop();
    queue->runPending();
    EXPECT_TRUE(provider->discoveredDeviceIds().empty());
    EXPECT_TRUE(delegate->discoveries.empty());

    backend->publish("peer2", peerTxt("peer2", "1716"));
    browserQueue->advance(10s);
    queue->advance(10s);
    EXPECT_TRUE(delegate->discoveries.empty());
    EXPECT_EQ(backend->connectionsStarted(), 1u);

    // Started again, it advertises and finds peers anew.
    provider->start(1716);
    browserQueue->runPending();
    queue->runPending();
    EXPECT_EQ(backend->liveRegistrations().size(), 1u);
    EXPECT_EQ(delegate->discoveries.size(), 2u);
}

TEST_F(MDNSDiscoveryProviderTest, ReleasingTheProviderStopsIt) {
    provider->start(1716);
    backend->publish("slow", peerTxt("slow", "1716"), SimulatedDnsSd::Resolution::neverReady());
    queue->runPending();
    ASSERT_EQ(backend->liveRegistrations().size(), 1u);

    provider.reset();
    queue->advance(10s);
    EXPECT_TRUE(logged("mDNS provider stopped"));
    EXPECT_TRUE(backend->liveRegistrations().empty());
    EXPECT_EQ(backend->liveBrowsers(), 0u);
    backend->failBrowsers({DnsSdErrorCode::unknown, "late"});
    queue->advance(10s);
    EXPECT_FALSE(logged("mDNS browser failed"));
}

TEST_F(MDNSDiscoveryProviderTest, AGoneDelegateIsNotCalled) {
    provider->start(1716);
    delegate.reset();
    backend->publish("peer1", peerTxt("peer1", "1716"));
    queue->runPending();
    EXPECT_TRUE(logged("mDNS resolved peer1"));  // resolved, handed to nobody
}

TEST(MDNSAdvertisementServiceTest, StartingTwiceLeavesOneRegistration) {
    auto queue = std::make_shared<ManualMainQueue>();
    auto backend = std::make_shared<SimulatedDnsSd>(queue);
    auto service = std::make_shared<MDNSAdvertisementService>(queue, backend,
                                                              std::weak_ptr<MDNSAdvertisementServiceDelegate>());
    service->start("id1", "Host", DeviceType::Desktop, 8, 1716, "_kdeconnect._udp", "local");
    service->start("id1", "Host", DeviceType::Desktop, 8, 1717, "_kdeconnect._udp", "local");
    const auto all = backend->registrations();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(all[0].live);
    ASSERT_TRUE(all[1].live);
    EXPECT_EQ(all[1].service.port, 1717);
    service->stop();
    EXPECT_FALSE(service->isRegistered());
    EXPECT_TRUE(backend->liveRegistrations().empty());
}

// With a browser queue on its own thread: where a registration ends.
class MDNSDiscoveryProviderThreadTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scopedMain{main};
    LogCapture logs;
    std::shared_ptr<SerialQueue> browserQueue = std::make_shared<SerialQueue>("org.zentrovia.MDNSBrowser");
    std::shared_ptr<SimulatedDnsSd> backend = std::make_shared<SimulatedDnsSd>(browserQueue);
    std::shared_ptr<StubHostConfiguration> config = std::make_shared<StubHostConfiguration>();

    std::thread::id queueThread() {
        return browserQueue->invokeSyncResult([] { return std::this_thread::get_id(); });
    }
};

TEST_F(MDNSDiscoveryProviderThreadTest, StoppingFromTheMainThreadEndsTheRegistrationOnTheBrowserQueue) {
    auto provider = MDNSDiscoveryProvider::createWithBackend(config, backend);
    provider->start(1716);
    provider->stop();
    const auto all = backend->registrations();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].live);
    ASSERT_TRUE(all[0].deallocatedOn.has_value());
    EXPECT_EQ(*all[0].deallocatedOn, queueThread());
}

TEST_F(MDNSDiscoveryProviderThreadTest, AFailureReportedOnTheBrowserQueueEndsTheRegistrationThereWithoutAHop) {
    auto provider = MDNSDiscoveryProvider::createWithBackend(config, backend);
    provider->start(1716);
    backend->failRegistrations(DnsSdErrorCode::nameConflict);
    ASSERT_TRUE(main->runUntil([&] { return backend->liveRegistrations().empty(); }));
    const auto all = backend->registrations();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(all[0].deallocatedOn.has_value());
    EXPECT_EQ(*all[0].deallocatedOn, queueThread());
    EXPECT_TRUE(logs.contains("network", "mDNS registration failed: -65548"));
    provider->stop();
}

TEST_F(MDNSDiscoveryProviderThreadTest, APeerResolvedOnTheBrowserQueueIsHandedOverOnTheMainThread) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto provider = MDNSDiscoveryProvider::createWithBackend(config, backend);
    provider->setDelegate(delegate);
    provider->start(1716);
    backend->publish("peer1", peerTxt("peer1", "1739"));
    ASSERT_TRUE(main->runUntil([&] { return !delegate->discoveries.empty(); }));
    EXPECT_EQ(delegate->discoveries, (std::vector<Discovery>{{"192.0.2.10", 1739, "peer1", true}}));
    provider.reset();
}

}  // namespace
}  // namespace orbilane
