// Viewing a device's screen on virtual time, with a scripted viewer: the request by preference
// and path, input and key packets, the watchdog, the ways a viewer ends (each telling the device
// at most once), the probe of the vacated port, the device's cursor and its requests to be viewed.

#include "Services/RemoteDisplay/RemoteDisplayServiceFixture.h"

#include "Core/Relay/RelayPolicy.h"
#include "Services/RemoteDisplay/RemoteDisplayPreferences.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

class ScriptedViewer final : public RemoteViewer {
public:
    explicit ScriptedViewer(std::string id) : id_(std::move(id)) {}
    std::vector<std::string> calls;
    std::optional<std::string> token;
    std::int64_t packets = 0, frames = 0;
    std::vector<std::string> allowed;
    bool allowedSet = false;
    struct Cursor {
        std::optional<std::vector<std::uint8_t>> image;
        double x, y;
        bool visible;
    };
    std::vector<Cursor> cursors;
    int stops = 0;

    void setTouchMode(bool t) override { calls.push_back(t ? "touch" : "pointer"); }
    void openWindow(int w, int h) override { calls.push_back("open " + std::to_string(w) + "x" + std::to_string(h)); }
    void useRelayChannel(const std::string& t) override {
        token = t;
        calls.push_back("relay");
    }
    void setInputRate(double hz) override { calls.push_back("rate " + std::to_string(static_cast<int>(hz))); }
    void showStatus(const std::string& text) override { calls.push_back("status " + text); }
    void applyRemoteCursor(std::optional<std::vector<std::uint8_t>> image, double x, double y, bool visible) override {
        cursors.push_back({std::move(image), x, y, visible});
    }
    void setAllowedSources(const std::vector<std::string>& a) override {
        allowed = a;
        allowedSet = true;
    }
    void setPictureSize(int w, int h) override { picture = {w, h}; }
    std::pair<int, int> picture{0, 0};
    void stop() override {
        ++stops;
        // Closing the window reports it, as the real one does.
        if (onClosed) onClosed(id_);
    }
    const std::string& deviceId() const override { return id_; }
    std::optional<std::string> relayChannelToken() const override { return token; }
    std::int64_t packetsReceived() const override { return packets; }
    std::int64_t framesCompleted() const override { return frames; }
    std::uint16_t boundPort() const override { return 40000; }
    std::vector<std::string> addresses() const override { return {"192.168.1.5"}; }

private:
    std::string id_;
};

class ScriptedViewers final : public RemoteViewerFactory {
public:
    std::vector<std::shared_ptr<ScriptedViewer>> made;
    std::vector<std::string> codecs;
    bool fail = false;
    std::shared_ptr<RemoteViewer> make(const std::string& id, const std::string&, const std::string& codec) override {
        codecs.push_back(codec);
        if (fail) return nullptr;
        made.push_back(std::make_shared<ScriptedViewer>(id));
        return made.back();
    }
};

struct RemoteDisplayViewingTest : testing::RemoteDisplayServiceFixture {
    std::shared_ptr<ScriptedViewers> viewers = std::make_shared<ScriptedViewers>();
    std::vector<std::pair<std::uint16_t, std::string>> probes;
    std::map<std::string, std::vector<std::shared_ptr<testing::FakeLink>>> links;
    std::map<std::string, testing::Peer> peers;

    RemoteDisplayViewingTest() {
        auto env = environment();
        env.viewers = viewers;
        env.hostName = [] { return std::string("Desk"); };
        env.probeLingeringStream = [this](std::uint16_t port, const std::string& name) { probes.emplace_back(port, name); };
        start(std::move(env));
    }

    std::shared_ptr<Device> connect(const std::string& name, const char* type,
                                    std::vector<Connection::TransportKind> kinds = {Connection::TransportKind::lan}) {
        testing::Peer peer;
        peer.name = name;
        peer.type = type;
        peer.incoming = {"kdeconnect.remotedisplay", "kdeconnect.mousepad.request"};
        peer.outgoing = {"kdeconnect.remotedisplay"};
        links[peer.id()] = linkPeer(peer, kinds);
        peers[peer.id()] = peer;
        return manager->device(peer.id());
    }
    void receive(const std::shared_ptr<Device>& device, Json body) {
        device->connectionDidReadPacket(links[device->id()].front(), DataPacket("kdeconnect.remotedisplay", std::move(body)));
        queue->runPending();
    }
    // What went to the device, of one type, over any of its links; forgotten once read.
    std::vector<Json> sent(const std::shared_ptr<Device>& device, const std::string& type) {
        std::vector<Json> out;
        for (auto& link : links[device->id()]) {
            auto& list = link->sent;
            for (auto it = list.begin(); it != list.end();) {
                if (it->packet.type == type) {
                    out.push_back(it->packet.body);
                    it = list.erase(it);
                } else {
                    ++it;
                }
            }
        }
        return out;
    }
    std::shared_ptr<ScriptedViewer> view(const std::shared_ptr<Device>& device) {
        service->performAction(2, device);
        queue->runPending();
        return viewers->made.empty() ? nullptr : viewers->made.back();
    }
};

const Json readyFalse = {{"ready", false}};

TEST_F(RemoteDisplayViewingTest, RequestFollowsThePreferencesAndThePath) {
    struct Case {
        const char* resolution;  // null: unset
        int width, height;
        bool exact;
    };
    const std::vector<Case> cases = {{nullptr, 8192, 4320, false},
                                     {"80", 4096, 1728, false},
                                     {"2560x1440", 2560, 1440, true},
                                     {"x720", 720, 1080, true},
                                     {"abc", 1920, 1080, true}};
    for (const auto& c : cases) {
        auto defaults = host->userDefaults();
        if (c.resolution) {
            defaults->set(remote_display::viewResolutionKey, std::string(c.resolution));
        } else {
            defaults->remove(remote_display::viewResolutionKey);
        }
        const auto packet = RemoteDisplayService::viewerRequest(*defaults, "Desk", 40000, {"192.168.1.5"}, std::nullopt);
        const Json& body = packet.body;
        EXPECT_EQ(body["width"], c.width);
        EXPECT_EQ(body["height"], c.height);
        EXPECT_EQ(body.contains("exactSize"), c.exact) << (c.resolution ? c.resolution : "unset");
        if (c.exact) {
            EXPECT_EQ(body["exactSize"], true);
        }
    }

    auto defaults = host->userDefaults();
    defaults->remove(remote_display::viewResolutionKey);
    auto network = RemoteDisplayService::viewerRequest(*defaults, "Desk", 40000, {"192.168.1.5"}, std::nullopt).body;
    EXPECT_EQ(network, (Json{{"ready", true}, {"mode", "desktop"}, {"deviceName", "Desk"}, {"width", 8192},
                             {"height", 4320}, {"scale", 1.0}, {"fps", 60}, {"maxBitrate", 25000000},
                             {"codec", "h264"}, {"port", 40000}, {"addresses", {"192.168.1.5"}}}));
    defaults->set(remote_display::viewCursorKey, std::string("client"));
    defaults->set(remote_display::viewScalingKey, 2);
    defaults->set(remote_display::viewCodecKey, std::string("HEVC"));
    auto relay = RemoteDisplayService::viewerRequest(*defaults, "Desk", 40000, {}, std::string("TOKEN")).body;
    EXPECT_EQ(relay["relayChannel"], "TOKEN");
    EXPECT_EQ(relay["maxBitrate"], 8000000);
    EXPECT_EQ(relay["clientCursor"], true);
    EXPECT_EQ(relay["scaling"], 2);
    EXPECT_EQ(relay["codec"], "hevc");
    EXPECT_EQ(relay["port"], 40000);

    const auto token = RemoteDisplayService::newRelayToken();
    ASSERT_EQ(token.size(), 32u);
    for (char c : token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << token;
    EXPECT_NE(token, RemoteDisplayService::newRelayToken());
}

TEST_F(RemoteDisplayViewingTest, PathAndModeFollowTheLinksAndTheDeviceType) {
    host->userDefaults()->set(remote_display::viewResolutionKey, std::string("2560x1440"));
    auto laptop = connect("Laptop", "laptop", {Connection::TransportKind::lan, Connection::TransportKind::relay});
    auto viewer = view(laptop);
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->calls, (std::vector<std::string>{"pointer", "open 1600x1000", "rate 240"}));
    EXPECT_EQ(viewer->allowed, std::vector<std::string>{"192.168.1.20"});
    auto requests = sent(laptop, "kdeconnect.remotedisplay");
    ASSERT_EQ(requests.size(), 1u);
    // The picture asked for bounds the video's frames.
    EXPECT_EQ(viewer->picture, std::make_pair(2560, 1440));
    EXPECT_EQ(requests[0]["width"], 2560);
    EXPECT_EQ(requests[0]["maxBitrate"], 25000000);
    EXPECT_FALSE(requests[0].contains("relayChannel"));
    EXPECT_EQ(requests[0]["addresses"], Json({"192.168.1.5"}));
    EXPECT_TRUE(RemoteDisplaySessions::contains(laptop->id()));
    EXPECT_EQ(bluetooth, std::vector<bool>{true});
    EXPECT_EQ(activity.texts().back(), "Viewing Laptop's desktop");

    auto phone = connect("Phone", "phone", {Connection::TransportKind::relay});
    auto relayed = view(phone);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->calls, (std::vector<std::string>{"touch", "open 420x210", "relay"}));
    auto relayRequest = sent(phone, "kdeconnect.remotedisplay");
    ASSERT_EQ(relayRequest.size(), 1u);
    EXPECT_EQ(relayRequest[0]["relayChannel"], *relayed->token);
    EXPECT_EQ(relayRequest[0]["maxBitrate"], 8000000);
    EXPECT_EQ(bluetooth, std::vector<bool>{true});  // paused once

    auto ble = connect("Watch", "phone", {Connection::TransportKind::bluetooth});
    EXPECT_EQ(view(ble), relayed);  // nothing new
    ASSERT_EQ(center->requests.size(), 1u);
    EXPECT_EQ(center->requests.back().body,
              "Watch is connected over Bluetooth only. Put both devices on the same Wi-Fi network or enable the "
              "internet relay to view its screen.");

    viewers->fail = true;
    auto tablet = connect("Tab\n<i>1</i>", "tablet");
    service->performAction(2, tablet);
    EXPECT_EQ(center->requests.back().body, "Could not open a viewer for Tab<i>1</i>.");
}

TEST_F(RemoteDisplayViewingTest, InputBecomesPacketsWithModifiersOnlyWhenHeld) {
    auto phone = connect("Phone", "phone");
    auto viewer = view(phone);
    sent(phone, "kdeconnect.remotedisplay");
    viewer->onPointer("down", 0.25, 0.5);
    viewer->onScroll(3, -7);
    viewer->onKey(ViewerKey{std::string("c"), std::nullopt, true, false, true, false});
    viewer->onKey(ViewerKey{std::nullopt, 2});
    viewer->onKeyframeNeeded();
    EXPECT_EQ(sent(phone, "kdeconnect.remotedisplay.input"),
              (std::vector<Json>{{{"phase", "down"}, {"x", 0.25}, {"y", 0.5}}, {{"scrollX", 3.0}, {"scrollY", -7.0}}}));
    EXPECT_EQ(sent(phone, "kdeconnect.mousepad.request"),
              (std::vector<Json>{{{"sendAck", false}, {"key", "c"}, {"ctrl", true}, {"shift", true}},
                                 {{"sendAck", false}, {"specialKey", 2}}}));
    EXPECT_EQ(sent(phone, "kdeconnect.remotedisplay"), (std::vector<Json>{{{"keyframeRequest", true}}}));
}

TEST_F(RemoteDisplayViewingTest, WatchdogClosesASilentViewerAfter35sAndAnUndecodableOneAfter45s) {
    auto phone = connect("Phone", "phone");
    auto silent = view(phone);
    sent(phone, "kdeconnect.remotedisplay");
    queue->advance(35s);
    EXPECT_TRUE(std::none_of(silent->calls.begin(), silent->calls.end(), [](auto& c) { return c.rfind("status", 0) == 0; }));
    queue->advance(1s);
    EXPECT_EQ(silent->calls.back(), "status No video arrived from Phone");
    EXPECT_TRUE(service->isViewing(phone->id()));
    queue->advance(2400ms);
    EXPECT_TRUE(service->isViewing(phone->id()));
    queue->advance(100ms);
    EXPECT_FALSE(service->isViewing(phone->id()));
    EXPECT_EQ(sent(phone, "kdeconnect.remotedisplay"), std::vector<Json>{readyFalse});
    EXPECT_EQ(silent->stops, 1);
    queue->advance(10s);
    EXPECT_TRUE(sent(phone, "kdeconnect.remotedisplay").empty());

    auto garbled = view(phone);
    garbled->packets = 50;
    queue->advance(45s);
    EXPECT_TRUE(service->isViewing(phone->id()));
    queue->advance(1s);
    EXPECT_EQ(garbled->calls.back(), "status The video could not be decoded");
    queue->advance(2500ms);
    EXPECT_FALSE(service->isViewing(phone->id()));

    // Playing video ends the watch.
    auto playing = view(phone);
    playing->frames = 1;
    queue->advance(2min);
    EXPECT_TRUE(service->isViewing(phone->id()));
}

TEST_F(RemoteDisplayViewingTest, AViewerReopenedWithinATickGetsItsOwnWatch) {
    auto phone = connect("Phone", "phone");
    auto first = view(phone);
    queue->advance(30s + 500ms);
    service->performAction(3, phone);
    auto second = view(phone);
    ASSERT_NE(first, second);
    queue->advance(10s);
    EXPECT_TRUE(service->isViewing(phone->id()));
    EXPECT_TRUE(std::none_of(second->calls.begin(), second->calls.end(), [](auto& c) { return c.rfind("status", 0) == 0; }));
    queue->advance(26s);
    EXPECT_EQ(second->calls.back(), "status No video arrived from Phone");
}

TEST_F(RemoteDisplayViewingTest, EachEndTellsTheDeviceAtMostOnceAndProbesOnlyTheNetworkPath) {
    auto phone = connect("Phone", "phone");
    // The window closed: one {"ready": false}; the report from stop() finds nothing.
    auto closedByUser = view(phone);
    sent(phone, "kdeconnect.remotedisplay");
    closedByUser->onClosed(phone->id());
    queue->runPending();
    EXPECT_FALSE(service->isViewing(phone->id()));
    EXPECT_EQ(sent(phone, "kdeconnect.remotedisplay"), std::vector<Json>{readyFalse});
    EXPECT_EQ(probes, (std::vector<std::pair<std::uint16_t, std::string>>{{40000, "Phone"}}));
    EXPECT_EQ(activity.texts().back(), "Stopped viewing the desktop");
    EXPECT_EQ(bluetooth, (std::vector<bool>{true, false}));
    EXPECT_FALSE(RemoteDisplaySessions::contains(phone->id()));

    // The device's own {"ready": false}: not told back.
    view(phone);
    sent(phone, "kdeconnect.remotedisplay");
    receive(phone, {{"ready", false}, {"error", "user"}});
    EXPECT_FALSE(service->isViewing(phone->id()));
    EXPECT_TRUE(sent(phone, "kdeconnect.remotedisplay").empty());

    // Stop action; then a relay end on the relay path, with no probe.
    view(phone);
    service->performAction(3, phone);
    EXPECT_EQ(sent(phone, "kdeconnect.remotedisplay").back(), readyFalse);
    auto relayed = connect("Relay", "phone", {Connection::TransportKind::relay});
    auto relayViewer = view(relayed);
    probes.clear();
    relayViewer->onRelayEnded(relayed->id(), "the relay video channel closed");
    queue->runPending();
    EXPECT_FALSE(service->isViewing(relayed->id()));
    EXPECT_EQ(sent(relayed, "kdeconnect.remotedisplay").back(), readyFalse);
    EXPECT_TRUE(probes.empty());

    // The device going away: closed without a packet.
    auto gone = view(phone);
    sent(phone, "kdeconnect.remotedisplay");
    service->cleanup(phone);
    queue->runPending();
    EXPECT_EQ(gone->stops, 1);
    EXPECT_FALSE(service->isViewing(phone->id()));
    EXPECT_TRUE(sent(phone, "kdeconnect.remotedisplay").empty());
}

TEST_F(RemoteDisplayViewingTest, DeviceRequestsOneViewerAndSendsItsCursorWithinBounds) {
    auto phone = connect("Phone", "phone");
    for (int i = 0; i < 20; ++i) receive(phone, {{"viewRequest", true}});
    ASSERT_EQ(viewers->made.size(), 1u);
    auto viewer = viewers->made[0];
    EXPECT_EQ(service->actions(phone).front().id, 3);
    EXPECT_EQ(service->actions(phone).front().title, "Stop Device Access");

    receive(phone, {{"cursorUpdate", true}, {"cursorImage", "iVBORw0KGgo="}, {"cursorHotX", 3}, {"cursorHotY", 4.5}});
    receive(phone, {{"cursorUpdate", true}, {"cursorImage", "not base64!"}, {"cursorHotX", 3}, {"cursorVisible", false}});
    receive(phone, {{"cursorUpdate", true}, {"cursorImage", std::string(1024 * 1024 + 4, 'A')}});
    receive(phone, {{"cursorUpdate", true}, {"cursorImage", "QUJD"}, {"cursorHotX", "3"}, {"cursorVisible", "no"}});
    receive(phone, {{"cursorUpdate", true}, {"cursorImage", 7}, {"cursorHotX", 1e308 * 10}});
    receive(phone, {{"cursorUpdate", true}, {"cursorImage", "QU==QUJD"}});
    ASSERT_EQ(viewer->cursors.size(), 6u);
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    EXPECT_EQ(viewer->cursors[0].image, png);
    EXPECT_EQ(viewer->cursors[0].x, 3);
    EXPECT_EQ(viewer->cursors[0].y, 4.5);
    EXPECT_TRUE(viewer->cursors[0].visible);
    EXPECT_FALSE(viewer->cursors[1].image);
    EXPECT_EQ(viewer->cursors[1].x, 0);  // no image: no hot spot
    EXPECT_FALSE(viewer->cursors[1].visible);
    EXPECT_FALSE(viewer->cursors[2].image);
    EXPECT_EQ(viewer->cursors[3].image, (std::vector<std::uint8_t>{'A', 'B', 'C'}));
    EXPECT_EQ(viewer->cursors[3].x, 0);
    EXPECT_TRUE(viewer->cursors[3].visible);
    EXPECT_FALSE(viewer->cursors[4].image);
    EXPECT_FALSE(viewer->cursors[5].image);  // padding inside

    // Without a viewer the cursor goes nowhere, and nothing else changes.
    service->performAction(3, phone);
    receive(phone, {{"cursorUpdate", true}});
    EXPECT_EQ(viewer->cursors.size(), 6u);
    EXPECT_EQ(service->actions(phone).front().id, 2);
    EXPECT_EQ(service->actions(phone).front().title, "Device Access");
}

TEST_F(RemoteDisplayViewingTest, PeerNamesArePlainText) {
    EXPECT_EQ(RemoteDisplayService::plainName("Pixel\n8\t<b>x</b>\x7f"), "Pixel8<b>x</b>");
    EXPECT_EQ(RemoteDisplayService::plainName("a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d é"), "abcd é");
}

TEST(RemoteDisplayProbeTest, CountsALingeringStreamAndWarns) {
    testing::RecordingActivityLog activity;
    auto queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    // A free port, then a sender that keeps streaming to it on loopback.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(holder);
    const std::uint16_t port = ntohs(address.sin_port);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const std::vector<std::uint8_t> datagram(1000, 1);
        while (!done) {
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
            std::this_thread::sleep_for(20ms);
        }
        ::close(fd);
    });
    RemoteDisplayService::probeForLingeringStream(port, "Phone");
    done = true;
    sender.join();
    ASSERT_TRUE(queue->runUntil([&] { return !activity.texts().empty(); }));
    EXPECT_EQ(activity.records().back(),
              std::make_pair(std::string("Phone kept streaming after the viewer closed"), ActivityLog::Kind::warn));
}

}  // namespace
}  // namespace orbilane
