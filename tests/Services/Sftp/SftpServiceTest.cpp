// "Browse Files" with a simulated phone, a recording browser page and alert, virtual time for
// the 20 s wait, and connection attempts that the test scripts.

#include "Services/Sftp/SftpService.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "LogCapture.h"
#include "Netns.h"
#include "RecordingActivityLog.h"
#include "RecordingAlertPresenter.h"
#include "RecordingBrowserPagePresenter.h"
#include "Services/Sftp/SftpPacket.h"
#include "StubFileSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAlertPresenter;
using testing::RecordingBrowserPagePresenter;

struct SftpServiceTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::shared_ptr<RecordingBrowserPagePresenter> pages = std::make_shared<RecordingBrowserPagePresenter>();
    std::shared_ptr<RecordingAlertPresenter> alerts = std::make_shared<RecordingAlertPresenter>();
    testing::RecordingActivityLog activity;
    std::mutex mutex;
    std::vector<SftpFileSystem::Parameters> attempts;
    // Hosts that accept; every other one refuses.
    std::set<std::string> accepting;
    std::shared_ptr<SftpService> service;
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> provider = ConnectionProvider::create(host);
    std::shared_ptr<testing::FakeLink> link;
    std::shared_ptr<Device> device;

    SftpServiceTest() {
        SftpService::Environment environment;
        environment.pages = pages;
        environment.alerts = alerts;
        environment.queue = queue;
        environment.ownAddresses = [] { return ownAddresses; };
        service = SftpService::create(this->environment(std::move(environment)));
        services->add(service);
        testing::Peer phone;
        phone.name = "Pixel";
        phone.incoming = {"kdeconnect.sftp.request"};
        phone.outgoing = {"kdeconnect.sftp"};
        testing::storePeer(*host, phone.id(), phone.certificate(), true);
        link = testing::FakeLink::openFrom(host, phone.identity(), Connection::TransportKind::lan, phone.certificate(),
                                           *SocketAddress::fromIPv4("192.168.1.30"));
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*provider, link);
        queue->runPending();
        device = manager->device(phone.id());
    }

    // This computer's LAN addresses, as the test has them.
    inline static const std::vector<std::string> ownAddresses = {"192.168.1.5", "fe80::abcd:1", "2001:db8::5"};

    // `environment` with the scripted connection attempts.
    SftpService::Environment environment(SftpService::Environment environment) {
        environment.connect = [this](SftpFileSystem::Parameters p) -> Result<std::shared_ptr<FileSystem>, FileError> {
            std::lock_guard lock(mutex);
            attempts.push_back(p);
            if (accepting.count(p.host)) return std::shared_ptr<FileSystem>(std::make_shared<testing::StubFileSystem>(p.host, *Url::parse("sftp://u@h/")));
            return unexpected(FileError::ssh(1, "Connection refused on " + p.host));
        };
        return environment;
    }

    void browse() {
        service->performAction(SftpService::browseAction, device);
        queue->runPending();
    }
    void answer(Json body) {
        device->connectionDidReadPacket(link, DataPacket(SftpPacket::type, std::move(body)));
        queue->runPending();
    }
    static Json offer() {
        return {{"ip", "192.168.1.20"}, {"port", 1739}, {"user", "kdeconnect"}, {"password", "pw-123"},
                {"path", "/storage/emulated/0"}};
    }
    bool settled(std::size_t calls) {
        return queue->runUntil([&] { return pages->calls.size() >= calls; });
    }
    std::vector<std::string> expectCalls(std::initializer_list<std::string> kinds) {
        std::vector<std::string> result;
        for (const auto& kind : kinds) result.push_back(kind + " " + device->id() + (kind == "connecting" ? " Pixel" : ""));
        return result;
    }
};

TEST_F(SftpServiceTest, TheActionNeedsThePhoneToTakeTheRequest) {
    auto actions = service->actions(device);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].id, 0);
    EXPECT_EQ(actions[0].group, "default");
    EXPECT_EQ(actions[0].title, "Browse Files");
    EXPECT_EQ(actions[0].description, "Browse device files");
    testing::Peer other;
    other.name = "Tablet";
    testing::storePeer(*host, other.id(), other.certificate(), true);
    auto otherLink = testing::FakeLink::open(host, other.identity(), Connection::TransportKind::lan, other.certificate());
    manager->connectionProviderDidCreateConnection(*provider, otherLink);
    queue->runPending();
    EXPECT_TRUE(service->actions(manager->device(other.id())).empty());
}

TEST_F(SftpServiceTest, AnOfferOpensTheBrowserAndLogsTheActivity) {
    accepting = {"192.168.1.20"};
    browse();
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0].packet.type, "kdeconnect.sftp.request");
    EXPECT_EQ(link->sent[0].packet.body, (Json{{"startBrowsing", true}}));
    answer(offer());
    ASSERT_TRUE(settled(2));
    EXPECT_EQ(pages->calls, expectCalls({"connecting", "browser"}));
    ASSERT_TRUE(pages->fileSystem);
    EXPECT_EQ(pages->fileSystem->name(), "192.168.1.20");
    // The link's own address first, then the offer's.
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].host, "192.168.1.30");
    EXPECT_EQ(attempts[1].host, "192.168.1.20");
    EXPECT_EQ(attempts[0].name, "Pixel");
    EXPECT_EQ(attempts[0].port, 1739);
    EXPECT_EQ(attempts[0].path, "/storage/emulated/0");
    EXPECT_EQ(attempts[0].password, "pw-123");
    ASSERT_TRUE(queue->runUntil([&] { return !activity.records().empty(); }));
    EXPECT_EQ(activity.records(), (std::vector<std::pair<std::string, ActivityLog::Kind>>{
                                      {"Browsing files on Pixel", ActivityLog::Kind::info}}));
    EXPECT_TRUE(alerts->shown.empty());

    // A second answer is ignored.
    answer(offer());
    queue->runUntil([] { return false; }, 50ms);
    EXPECT_EQ(attempts.size(), 2u);
}

TEST_F(SftpServiceTest, SilenceForTwentySecondsFails) {
    browse();
    queue->advance(19s);
    EXPECT_TRUE(alerts->shown.empty());
    // A second click restarts the wait.
    browse();
    queue->advance(19s);
    EXPECT_TRUE(alerts->shown.empty());
    queue->advance(1s);
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0], std::make_pair(std::string("Browse failed"),
                                               std::string("Failed to initialize browse session for Pixel.")));
    EXPECT_EQ(pages->calls, expectCalls({"connecting", "connecting", "dismiss"}));
    // Too late now.
    answer(offer());
    EXPECT_TRUE(attempts.empty());
    EXPECT_EQ(queue->timerCount(), 0u);
}

TEST_F(SftpServiceTest, LeavingThePageOrLosingTheDeviceEndsTheWait) {
    browse();
    ASSERT_TRUE(pages->onCancel);
    pages->onCancel();
    queue->advance(30s);
    EXPECT_TRUE(alerts->shown.empty());
    answer(offer());
    EXPECT_TRUE(attempts.empty());

    browse();
    service->cleanup(device);
    queue->runPending();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].second, "Failed to initialize browse session for Pixel.");
}

TEST_F(SftpServiceTest, AnswersThatAreNoOffer) {
    struct Case {
        const char* name;
        Json body;
        std::optional<std::string> alert;  // the informative text; none: no alert
    };
    const std::string generic = "Failed to initialize browse session for Pixel.";
    auto without = [](const char* key) {
        Json body = offer();
        body.erase(key);
        return body;
    };
    auto with = [](const char* key, Json value) {
        Json body = offer();
        body[key] = std::move(value);
        return body;
    };
    const std::vector<Case> cases = {
        {"phone's error", with("errorMessage", "SFTP is disabled"), "SFTP is disabled"},
        {"port as text", with("port", "1739"), generic},
        {"port beyond 16 bits", with("port", 65558), generic},
        {"negative port", with("port", -1), generic},
        {"ip not a string", with("ip", 5), generic},
        {"stop as text", with("stop", "yes"), generic},
        {"path not a string", with("path", Json::array()), generic},
        {"stop", with("stop", true), std::nullopt},
        {"no ip", without("ip"), generic},
        {"no port", without("port"), generic},
        {"no user", without("user"), generic},
        {"no password", without("password"), generic},
        {"no path", without("path"), generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pages->calls.clear();
        alerts->shown.clear();
        browse();
        answer(c.body);
        queue->runPending();
        EXPECT_TRUE(attempts.empty());
        EXPECT_EQ(pages->calls, expectCalls({"connecting", "dismiss"}));
        if (c.alert) {
            ASSERT_EQ(alerts->shown.size(), 1u);
            EXPECT_EQ(alerts->shown[0].first, "Browse failed");
            EXPECT_EQ(alerts->shown[0].second, *c.alert);
        } else {
            EXPECT_TRUE(alerts->shown.empty());
        }
        EXPECT_FALSE(service->isWaiting(device->id()));
    }
    // An empty error message is no error.
    accepting = {"192.168.1.20"};
    browse();
    answer(with("errorMessage", ""));
    ASSERT_TRUE(queue->runUntil([&] { return attempts.size() == 2; }));
}

TEST_F(SftpServiceTest, EveryHostFailingNamesThemAll) {
    browse();
    Json body = offer();
    body["port"] = 22;
    answer(body);
    ASSERT_TRUE(queue->runUntil([&] { return !alerts->shown.empty(); }));
    EXPECT_EQ(alerts->shown[0].first, "Browse failed");
    EXPECT_EQ(alerts->shown[0].second,
              "Could not connect to Pixel (tried 192.168.1.30, 192.168.1.20, port 22). SSH error: Connection refused on "
              "192.168.1.20");
    EXPECT_EQ(pages->calls, expectCalls({"connecting", "dismiss"}));

    // An advertised name that is no address is not tried.
    alerts->shown.clear();
    browse();
    body["ip"] = "root@phone.example";
    answer(body);
    ASSERT_TRUE(queue->runUntil([&] { return !alerts->shown.empty(); }));
    EXPECT_EQ(alerts->shown[0].second,
              "Could not connect to Pixel (tried 192.168.1.30, port 22). SSH error: Connection refused on 192.168.1.30");
    EXPECT_EQ(attempts.size(), 3u);
}

TEST_F(SftpServiceTest, AnOfferNamingThisComputerIsNeverTried) {
    struct Case {
        std::string link;
        std::string advertised;
        std::vector<std::string> tried;  // none tried: the wait ends with the generic alert
    };
    const std::vector<Case> cases = {
        {"192.168.1.30", "0.0.0.0", {"192.168.1.30"}},
        {"192.168.1.30", "127.0.0.1", {"192.168.1.30"}},
        {"192.168.1.30", "127.45.6.7", {"192.168.1.30"}},
        {"192.168.1.30", "::", {"192.168.1.30"}},
        {"192.168.1.30", "::1", {"192.168.1.30"}},
        {"192.168.1.30", "0:0:0:0:0:0:0:1", {"192.168.1.30"}},
        {"192.168.1.30", "::1%lo", {"192.168.1.30"}},
        {"192.168.1.30", "::ffff:127.0.0.1", {"192.168.1.30"}},
        {"192.168.1.30", "::FFFF:7f00:2", {"192.168.1.30"}},
        {"192.168.1.30", "::ffff:0.0.0.0", {"192.168.1.30"}},
        // One of this computer's LAN addresses, however it is written.
        {"192.168.1.30", "192.168.1.5", {"192.168.1.30"}},
        {"192.168.1.30", "::ffff:192.168.1.5", {"192.168.1.30"}},
        {"192.168.1.30", "2001:DB8:0::5", {"192.168.1.30"}},
        {"192.168.1.30", "fe80::abcd:1%wlan0", {"192.168.1.30"}},
        // A link that itself comes from this computer (a local relay) is no server of the phone.
        {"127.0.0.1", "192.168.1.20", {"192.168.1.20"}},
        {"127.0.0.1", "::1", {}},
        {"192.168.1.5", "192.168.1.20", {"192.168.1.20"}},
        {"192.168.1.5", "2001:db8::5", {}},
        // Near misses stay phones.
        {"192.168.1.30", "::ffff:192.168.1.20", {"192.168.1.30", "::ffff:192.168.1.20"}},
        {"192.168.1.30", "::2", {"192.168.1.30", "::2"}},
        {"192.168.1.30", "128.0.0.1", {"192.168.1.30", "128.0.0.1"}},
        {"192.168.1.30", "192.168.1.50", {"192.168.1.30", "192.168.1.50"}},
        {"192.168.1.30", "fe80::abcd:2%wlan0", {"192.168.1.30", "fe80::abcd:2%wlan0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link + " / " + c.advertised);
        testing::LogCapture logs;
        testing::Peer phone;
        phone.name = "Pixel";
        phone.incoming = {"kdeconnect.sftp.request"};
        phone.outgoing = {"kdeconnect.sftp"};
        testing::storePeer(*host, phone.id(), phone.certificate(), true);
        auto from = testing::FakeLink::openFrom(host, phone.identity(), Connection::TransportKind::lan,
                                                phone.certificate(), *SocketAddress::fromIPv4(c.link));
        manager->connectionProviderDidCreateConnection(*provider, from);
        queue->runPending();
        auto tablet = manager->device(phone.id());
        ASSERT_TRUE(tablet);
        attempts.clear();
        alerts->shown.clear();
        service->performAction(SftpService::browseAction, tablet);
        Json body = offer();
        body["ip"] = c.advertised;
        tablet->connectionDidReadPacket(from, DataPacket(SftpPacket::type, body));
        ASSERT_TRUE(queue->runUntil([&] { return !alerts->shown.empty(); }));
        std::vector<std::string> tried;
        for (const auto& attempt : attempts) tried.push_back(attempt.host);
        EXPECT_EQ(tried, c.tried);
        if (c.tried.empty()) {
            EXPECT_EQ(alerts->shown[0].second, "Failed to initialize browse session for Pixel.");
        }
        const bool linkTried = std::find(c.tried.begin(), c.tried.end(), c.link) != c.tried.end();
        const std::string own = c.tried.size() == 2 ? "" : linkTried ? c.advertised : c.link;
        if (!own.empty()) {
            EXPECT_TRUE(logs.contains("services", "SFTP offer from Pixel: " + own + " is this computer, not the phone"));
        }
        // The password went to no server of this computer.
        for (const auto& attempt : attempts) {
            EXPECT_FALSE(SftpPacket::namesThisComputer(attempt.host));
            EXPECT_FALSE(SftpPacket::namesOneOf(attempt.host, ownAddresses));
        }
    }
}

// Without a list of its own, the service takes this computer's addresses from its interfaces:
// on a private network where this computer is 10.77.0.1, an offer naming that is never tried.
TEST_F(SftpServiceTest, TheInterfacesNameThisComputersAddresses) {
    auto network = testing::NetnsNetwork::create(1);
    if (!network) GTEST_SKIP() << "no network namespaces here";
    testing::ScopedNetns inside(network->host(0));
    ASSERT_TRUE(inside.entered());
    SftpService::Environment plain;
    plain.alerts = alerts;
    plain.queue = queue;
    auto own = SftpService::create(environment(std::move(plain)));
    testing::LogCapture logs;
    own->performAction(SftpService::browseAction, device);
    Json body = offer();
    body["ip"] = network->address(0);
    own->handleDataPacket(DataPacket(SftpPacket::type, body), device, link);
    ASSERT_TRUE(queue->runUntil([&] { return !alerts->shown.empty(); }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].host, "192.168.1.30");
    EXPECT_TRUE(logs.contains("services", "SFTP offer from Pixel: 10.77.0.1 is this computer, not the phone"));
}

TEST(SftpPacketTest, HostCandidates) {
    struct Case {
        std::string link;
        std::string advertised;
        std::vector<std::string> hosts;
    };
    const std::vector<Case> cases = {
        {"fe80::1%en0", "192.168.1.20", {"192.168.1.20", "fe80::1%en0"}},
        {"FE80::1%2", "", {"FE80::1%2"}},
        {"192.168.1.30", "192.168.1.20", {"192.168.1.30", "192.168.1.20"}},
        {"192.168.1.20", "192.168.1.20", {"192.168.1.20"}},
        {"", "192.168.1.20", {"192.168.1.20"}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SftpPacket::hostCandidates(c.link, c.advertised), c.hosts) << c.link << " / " << c.advertised;
    }
}

TEST(SftpPacketTest, ReadersOfTheOffer) {
    auto packet = [](Json body) { return DataPacket(SftpPacket::type, std::move(body)); };
    EXPECT_EQ(*SftpPacket::getPort(packet({{"port", 1739.9}})), std::optional<std::uint16_t>(1739));
    EXPECT_EQ(*SftpPacket::getPort(packet({{"port", 0}})), std::optional<std::uint16_t>(0));
    EXPECT_EQ(*SftpPacket::getPort(packet({{"port", 65535}})), std::optional<std::uint16_t>(65535));
    EXPECT_FALSE(*SftpPacket::getPort(packet(Json::object())));
    for (const auto& bad : {Json(65536), Json(-0.5e10), Json(1e300), Json(true), Json("22"), Json(nullptr)}) {
        auto port = SftpPacket::getPort(packet({{"port", bad}}));
        ASSERT_FALSE(port) << bad;
        EXPECT_EQ(port.error(), SftpPacketError::invalidPort);
    }
    EXPECT_TRUE(*SftpPacket::getStop(packet({{"stop", 1}})));
    EXPECT_FALSE(*SftpPacket::getStop(packet({{"stop", false}})));
    EXPECT_FALSE(*SftpPacket::getStop(packet(Json::object())));
    EXPECT_FALSE(*SftpPacket::getErrorMessage(packet({{"errorMessage", 3}})));
    auto wrong = SftpPacket::getIp(DataPacket("kdeconnect.ping", Json::object()));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), SftpPacketError::wrongType);
    for (const auto& [text, literal] : std::vector<std::pair<std::string, bool>>{
             {"192.168.1.20", true}, {"fe80::1%wlan0", true}, {"::1", true}, {"phone.local", false},
             {"root@10.0.0.1", false}, {"10.0.0.1 -p 22", false}, {"", false}, {"fe80::1%", false}}) {
        EXPECT_EQ(SftpPacket::isAddressLiteral(text), literal) << text;
    }
}

}  // namespace
}  // namespace orbilane
