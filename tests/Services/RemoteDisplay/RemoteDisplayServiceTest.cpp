// The display conversation with a device on virtual time: start requests, offers and their
// builds (run when the test says), the desktop-share question, the keep-alive, the Bluetooth LE
// pause, input, and the USB path on a simulated phone.

#include "Services/RemoteDisplay/RemoteDisplayServiceFixture.h"

#include "Core/Relay/RelayPolicy.h"
#include "Platform/NotificationCenter.h"
#include "Services/RemoteDisplay/UsbAccessoryHost.h"
#include "fakes/FakeDesktopShareConsent.h"
#include "fakes/RecordingInputInjector.h"
#include "fakes/SimulatedUsbPhone.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

class ScriptedSession final : public DisplaySession {
public:
    std::shared_ptr<testing::RecordingInputInjector> events = std::make_shared<testing::RecordingInputInjector>();
    std::string unreachable;  // why the pointer cannot reach the monitor
    DisplayInputInjector injector{events, [] { return std::optional<ScreenRect>(ScreenRect{1280, 0, 1280, 800}); },
                                  [this] { return unreachable; }};
    std::uint64_t frames = 0;
    int stops = 0;
    int keyframes = 0;
    std::function<void(std::optional<std::string>)> startDone;

    void start(std::function<void(std::optional<std::string>)> done) override { startDone = std::move(done); }
    void stop() override {
        ++stops;
        injector.releaseHeld();
    }
    void requestKeyframe() override { ++keyframes; }
    std::uint64_t encodedFrames() const override { return frames; }
    DisplayInputInjector& inputInjector() override { return injector; }
};

class ScriptedSessions final : public DisplaySessionFactory {
public:
    struct Built {
        std::string deviceId;
        RemoteDisplayOffer offer;
        bool mirror;
    };
    std::vector<Built> builds;
    std::vector<std::shared_ptr<ScriptedSession>> made;
    bool fail = false;

    std::shared_ptr<DisplaySession> build(const std::string& deviceId, const RemoteDisplayOffer& offer, bool mirror,
                                          std::string&) override {
        builds.push_back({deviceId, offer, mirror});
        if (fail) return nullptr;
        made.push_back(std::make_shared<ScriptedSession>());
        return made.back();
    }
};

struct RemoteDisplayServiceTest : testing::RemoteDisplayServiceFixture {
    std::shared_ptr<ScriptedSessions> factory = std::make_shared<ScriptedSessions>();
    std::shared_ptr<testing::FakeDesktopShareConsent> consent = std::make_shared<testing::FakeDesktopShareConsent>();
    std::shared_ptr<testing::SimulatedUsbBus> usb = std::make_shared<testing::SimulatedUsbBus>();
    std::vector<std::function<void()>> background;
    std::map<std::string, std::shared_ptr<testing::FakeLink>> links;

    RemoteDisplayServiceTest() {
        auto env = environment();
        env.sessions = factory;
        env.consent = consent;
        env.makeAccessoryHost = [this] { return std::make_shared<UsbAccessoryHost>(usb, [](auto) {}); };
        env.runInBackground = [this](std::function<void()> work) { background.push_back(std::move(work)); };
        start(std::move(env));
    }

    std::shared_ptr<Device> connect(const std::string& name, Connection::TransportKind kind = Connection::TransportKind::lan,
                                    const char* address = "192.168.1.20") {
        testing::Peer peer;
        peer.name = name;
        peer.type = "tablet";
        peer.incoming = {"kdeconnect.remotedisplay", "kdeconnect.remotedisplay.request"};
        peer.outgoing = {"kdeconnect.remotedisplay", "kdeconnect.remotedisplay.input"};
        links[peer.id()] = linkPeer(peer, {kind}, address).front();
        return manager->device(peer.id());
    }
    void receive(const std::shared_ptr<Device>& device, const char* type, Json body) {
        device->connectionDidReadPacket(links[device->id()], DataPacket(type, std::move(body)));
        queue->runPending();
    }
    void offer(const std::shared_ptr<Device>& device, Json extra = Json::object()) {
        Json body = {{"width", 2560}, {"height", 1600}, {"port", 5000}, {"addresses", {"192.168.1.20"}}};
        for (auto& [key, value] : extra.items()) body[key] = value;
        receive(device, "kdeconnect.remotedisplay", std::move(body));
    }
    void runBackground() {
        auto jobs = std::exchange(background, {});
        for (auto& job : jobs) job();
        queue->runPending();
    }
    std::vector<Json> sentBodies(const std::shared_ptr<Device>& device, const std::string& type = "kdeconnect.remotedisplay.request") {
        std::vector<Json> out;
        for (auto& entry : links[device->id()]->sent) {
            if (entry.packet.type == type) out.push_back(entry.packet.body);
        }
        links[device->id()]->sent.clear();
        return out;
    }
    std::shared_ptr<ScriptedSession> useAsDisplay(const std::shared_ptr<Device>& device) {
        service->performAction(0, device);
        offer(device);
        runBackground();
        return factory->made.empty() ? nullptr : factory->made.back();
    }
};

const Json stopBody = {{"action", "stop"}};
const Json keepaliveBody = {{"action", "keepalive"}};

TEST_F(RemoteDisplayServiceTest, UseAsDisplayStreamsUntilTheDeviceEndsIt) {
    auto tab = connect("Tab");
    ASSERT_EQ(service->actions(tab).size(), 1u);
    EXPECT_EQ(service->actions(tab)[0].title, "Use as Display");
    service->performAction(0, tab);
    EXPECT_EQ(sentBodies(tab), (std::vector<Json>{{{"action", "start"}, {"codec", "h264"}, {"usbMode", ""}, {"usb", false}}}));
    offer(tab, {{"addresses", {"10.0.0.5"}}});
    ASSERT_EQ(background.size(), 1u);
    runBackground();
    ASSERT_EQ(factory->builds.size(), 1u);
    EXPECT_EQ(factory->builds[0].offer.host, "192.168.1.20");  // the link's address wins
    EXPECT_FALSE(factory->builds[0].mirror);
    auto session = factory->made[0];
    ASSERT_TRUE(session->startDone);
    EXPECT_TRUE(service->hasSession(tab->id()));
    EXPECT_TRUE(RemoteDisplaySessions::contains(tab->id()));
    EXPECT_EQ(bluetooth, std::vector<bool>{true});
    EXPECT_EQ(service->actions(tab)[0].title, "Stop Using as Display");

    queue->advance(25s);
    queue->advance(25s);
    EXPECT_EQ(sentBodies(tab), (std::vector<Json>{keepaliveBody, keepaliveBody}));

    receive(tab, "kdeconnect.remotedisplay.input", {{"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
    receive(tab, "kdeconnect.remotedisplay", {{"keyframeRequest", true}});
    EXPECT_EQ(session->keyframes, 1);

    receive(tab, "kdeconnect.remotedisplay", {{"ready", false}, {"error", "closed"}});
    EXPECT_EQ(session->stops, 1);
    // The press the device never ended is let go.
    EXPECT_EQ(session->events->calls.back(), "release left");
    EXPECT_FALSE(service->hasSession(tab->id()));
    EXPECT_FALSE(RemoteDisplaySessions::contains(tab->id()));
    EXPECT_EQ(bluetooth, (std::vector<bool>{true, false}));
    queue->advance(60s);
    EXPECT_TRUE(sentBodies(tab).empty());  // no stop back, no keep-alive after the end
    EXPECT_EQ(activity.texts(), std::vector<std::string>{"Using Tab as a display"});
}

TEST_F(RemoteDisplayServiceTest, EachStartStopAndFailedStartIsAnnouncedAfterTheChange) {
    // What an observer sees when it runs: whether the session is there.
    std::vector<bool> seen;
    auto tab = connect("Tab");
    auto token = NotificationCenter::defaultCenter().addObserver(
        RemoteDisplayService::actionsChangedNotification,
        [&](const Notification&) { seen.push_back(service->hasSession(tab->id())); });
    useAsDisplay(tab);
    service->performAction(1, tab);
    queue->runPending();
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));

    seen.clear();
    factory->fail = true;
    useAsDisplay(tab);
    EXPECT_EQ(seen, std::vector<bool>{false});

    // Ended by the device, and a start that fails after the session was installed.
    seen.clear();
    factory->fail = false;
    useAsDisplay(tab);
    receive(tab, "kdeconnect.remotedisplay", {{"ready", false}});
    useAsDisplay(tab)->startDone(std::string("no capture"));
    queue->runPending();
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
}

TEST_F(RemoteDisplayServiceTest, OffersOutsideTheConversationAreIgnoredOrRefused) {
    auto tab = connect("Tab");
    offer(tab);  // never asked
    EXPECT_TRUE(background.empty());

    service->performAction(0, tab);
    sentBodies(tab);
    offer(tab, {{"width", 0}});
    EXPECT_TRUE(background.empty());
    ASSERT_TRUE(center->delivered(RemoteDisplayService::warningIdentifier));
    EXPECT_EQ(center->delivered(RemoteDisplayService::warningIdentifier)->request.body, "Tab sent an unusable display offer.");
    EXPECT_EQ(center->delivered(RemoteDisplayService::warningIdentifier)->request.title, "Use as Display");

    // Input without a session is dropped.
    receive(tab, "kdeconnect.remotedisplay.input", {{"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_FALSE(service->hasSession(tab->id()));
}

TEST_F(RemoteDisplayServiceTest, BuildsThatFailOrCannotStartTellTheUserAndTheDevice) {
    auto tab = connect("Tab");
    factory->fail = true;
    useAsDisplay(tab);
    sentBodies(tab);
    EXPECT_FALSE(service->hasSession(tab->id()));
    EXPECT_EQ(center->delivered(RemoteDisplayService::warningIdentifier)->request.body,
              "Could not create the virtual display. This needs an X11 session whose X server can grow its screen.");

    factory->fail = false;
    service->performAction(0, tab);
    offer(tab);
    runBackground();
    EXPECT_EQ(sentBodies(tab).size(), 1u);  // the start request
    factory->made.back()->startDone(std::string("BadMatch (invalid parameter attributes)"));
    queue->runPending();
    EXPECT_FALSE(service->hasSession(tab->id()));
    EXPECT_EQ(sentBodies(tab), std::vector<Json>{stopBody});
    EXPECT_EQ(center->delivered(RemoteDisplayService::warningIdentifier)->request.body,
              "Screen capture failed to start: BadMatch (invalid parameter attributes)");
    EXPECT_EQ(bluetooth, (std::vector<bool>{true, false}));
}

TEST_F(RemoteDisplayServiceTest, AStopDuringTheBuildStopsTheBuiltSessionAndAStuckBuildIsOvertaken) {
    auto tab = connect("Tab");
    service->performAction(0, tab);
    offer(tab);
    service->stopSession(tab->id(), true);
    EXPECT_EQ(sentBodies(tab).back(), stopBody);
    runBackground();
    ASSERT_EQ(factory->made.size(), 1u);
    EXPECT_EQ(factory->made[0]->stops, 1);
    EXPECT_FALSE(service->hasSession(tab->id()));

    // A second offer 5 s into a build is ignored; 20 s in, the stuck build is discarded and its
    // session, when it comes after all, is stopped and never installed.
    service->performAction(0, tab);
    offer(tab);
    queue->advance(5s);
    service->performAction(0, tab);
    offer(tab);
    EXPECT_EQ(background.size(), 1u);
    auto stuck = std::move(background);
    background.clear();
    queue->advance(15s);
    offer(tab);
    ASSERT_EQ(background.size(), 1u);
    runBackground();
    auto fresh = factory->made.back();
    EXPECT_TRUE(service->hasSession(tab->id()));
    for (auto& job : stuck) job();
    queue->runPending();
    auto late = factory->made.back();
    EXPECT_NE(late, fresh);
    EXPECT_EQ(late->stops, 1);
    EXPECT_EQ(fresh->stops, 0);
    EXPECT_TRUE(service->hasSession(tab->id()));
}

TEST_F(RemoteDisplayServiceTest, ANewOfferReplacesOnlyASessionThatNeverStreamed) {
    auto tab = connect("Tab");
    auto first = useAsDisplay(tab);
    sentBodies(tab);
    service->performAction(0, tab);  // a session runs: no second start request
    EXPECT_TRUE(sentBodies(tab).empty());

    receive(tab, "kdeconnect.remotedisplay", {{"mode", "desktop"}, {"width", 1920}, {"height", 1200}, {"port", 5000},
                                              {"addresses", {"192.168.1.20"}}});
    ASSERT_TRUE(consent->answer(tab->id(), DesktopShareConsent::Answer::allow));
    runBackground();
    EXPECT_EQ(first->stops, 1);
    EXPECT_TRUE(sentBodies(tab).empty());  // replaced without a stop packet
    auto second = factory->made.back();
    second->frames = 3;
    receive(tab, "kdeconnect.remotedisplay", {{"mode", "desktop"}, {"width", 1920}, {"height", 1200}, {"port", 5000},
                                              {"addresses", {"192.168.1.20"}}});
    ASSERT_TRUE(consent->answer(tab->id(), DesktopShareConsent::Answer::allow));
    EXPECT_TRUE(background.empty());
    EXPECT_EQ(second->stops, 0);
}

TEST_F(RemoteDisplayServiceTest, ADesktopShareWaitsForTheUser) {
    auto tab = connect("Tab");
    const Json request = {{"mode", "desktop"}, {"width", 1920}, {"height", 1200}, {"port", 5000}, {"addresses", {"192.168.1.20"}}};

    receive(tab, "kdeconnect.remotedisplay", request);
    EXPECT_EQ(consent->asked, std::vector<std::string>{tab->id() + " Tab"});
    EXPECT_TRUE(background.empty());  // nothing is built, let alone captured, before "Allow"
    ASSERT_TRUE(consent->answer(tab->id(), DesktopShareConsent::Answer::deny));
    EXPECT_EQ(sentBodies(tab), std::vector<Json>{stopBody});
    EXPECT_TRUE(background.empty());

    receive(tab, "kdeconnect.remotedisplay", request);
    queue->advance(30s);
    EXPECT_EQ(sentBodies(tab), std::vector<Json>{stopBody});
    EXPECT_TRUE(background.empty());

    host->userDefaults()->set("remoteDisplayDesktopMirror", true);
    receive(tab, "kdeconnect.remotedisplay", request);
    ASSERT_TRUE(consent->answer(tab->id(), DesktopShareConsent::Answer::allow));
    runBackground();
    ASSERT_EQ(factory->builds.size(), 1u);
    EXPECT_TRUE(factory->builds[0].mirror);
    EXPECT_TRUE(service->isSharingDesktop(tab->id()));
    EXPECT_EQ(service->actions(tab)[0].title, "Stop Sharing Desktop");
    const std::string sharing = RemoteDisplayService::sharingIdentifierPrefix + tab->id();
    auto shown = center->delivered(sharing);
    ASSERT_TRUE(shown);

    // "Stop Sharing" on the notification ends the share.
    UserNotificationResponse response;
    response.notification = *shown;
    response.actionIdentifier = UserNotificationManager::toString(UserNotificationManager::ActionIdentifier::action1);
    RemoteDisplayService::handleAction(response, {host, services, manager, center});
    queue->runPending();
    EXPECT_FALSE(service->hasSession(tab->id()));
    EXPECT_EQ(factory->made[0]->stops, 1);
    EXPECT_EQ(sentBodies(tab), std::vector<Json>{stopBody});
    EXPECT_FALSE(center->isDelivered(sharing));
    EXPECT_EQ(activity.texts(), (std::vector<std::string>{"Sharing this desktop with Tab", "Stopped sharing this desktop"}));
}

TEST_F(RemoteDisplayServiceTest, BluetoothOnlyDevices) {
    auto ble = connect("Watch", Connection::TransportKind::bluetooth, "127.0.0.1");
    service->performAction(0, ble);
    EXPECT_EQ(center->delivered(RemoteDisplayService::warningIdentifier)->request.body,
              "Watch is connected over Bluetooth only. Put both devices on the same Wi-Fi network (or enable the internet "
              "relay) to use it as a display, or switch the display connection to USB.");
    EXPECT_TRUE(sentBodies(ble).empty());

    // A desktop share asked over Bluetooth LE: the offer names loopback and is refused before
    // the user is asked.
    receive(ble, "kdeconnect.remotedisplay", {{"mode", "desktop"}, {"width", 1920}, {"height", 1200}, {"port", 5000},
                                              {"addresses", {"192.168.1.20"}}});
    EXPECT_TRUE(consent->asked.empty());
    EXPECT_EQ(sentBodies(ble), std::vector<Json>{stopBody});
    EXPECT_TRUE(background.empty());
}

TEST_F(RemoteDisplayServiceTest, AnUnusableDesktopShareIsRefusedWithoutAsking) {
    auto tab = connect("Tab");
    const Json good = {{"mode", "desktop"}, {"width", 1920}, {"height", 1200}, {"port", 5000}, {"addresses", {"192.168.1.20"}}};
    auto with = [&](const char* key, Json value) {
        Json body = good;
        body[key] = std::move(value);
        return body;
    };
    auto without = [&](const char* key) {
        Json body = good;
        body.erase(key);
        return body;
    };
    const std::vector<std::pair<const char*, Json>> cases = {
        {"a 100000 x 100000 panel",
         {{"mode", "desktop"}, {"width", 100000}, {"height", 100000}, {"port", 5000}, {"addresses", {"192.168.1.20"}}}},
        {"a side past the largest", with("height", remote_display::maxPanelSide + 1)},
        {"no width", without("width")},
        {"a zero height", with("height", 0)},
        {"a width as text", with("width", "1920")},
        {"a port past 16 bits", with("port", 70000)},
        {"no port", without("port")},
        {"addresses not a list", with("addresses", "192.168.1.20")},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        receive(tab, "kdeconnect.remotedisplay", body);
        EXPECT_TRUE(consent->asked.empty());
        EXPECT_EQ(sentBodies(tab), std::vector<Json>{stopBody});
        EXPECT_TRUE(background.empty());
        EXPECT_FALSE(service->hasSession(tab->id()));
    }
    // The same request with its values in order still asks.
    receive(tab, "kdeconnect.remotedisplay", good);
    EXPECT_EQ(consent->asked, std::vector<std::string>{tab->id() + " Tab"});
    EXPECT_TRUE(sentBodies(tab).empty());
}

TEST_F(RemoteDisplayServiceTest, TheUsbPathKeepsBluetoothForItsOnlyLinkAndClosesUnusedLinks) {
    host->userDefaults()->set("remoteDisplayTransport", "usb");
    auto phone = usb->addPhone();
    auto ble = connect("Tab", Connection::TransportKind::bluetooth, "127.0.0.1");
    service->performAction(0, ble);
    ASSERT_EQ(background.size(), 1u);
    runBackground();
    EXPECT_EQ(phone->startRequests, 1);
    EXPECT_EQ(sentBodies(ble), (std::vector<Json>{{{"action", "start"}, {"codec", "h264"}, {"usbMode", "accessory"}, {"usb", false}}}));
    receive(ble, "kdeconnect.remotedisplay", {{"width", 2560}, {"height", 1600}, {"maxBitrate", 25000000}});
    runBackground();
    ASSERT_EQ(factory->builds.size(), 1u);
    const auto& offer = factory->builds[0].offer;
    EXPECT_TRUE(std::holds_alternative<RemoteDisplayOffer::UsbAccessory>(offer.transport));
    ASSERT_TRUE(offer.accessoryHost);
    EXPECT_TRUE(offer.accessoryHost->isConnected());
    EXPECT_EQ(offer.bitrate, 50000000);
    EXPECT_TRUE(service->hasSession(ble->id()));
    // Its control packets have no other way: Bluetooth LE stays on.
    EXPECT_TRUE(bluetooth.empty());
    EXPECT_EQ(phone->openHandles, 1);
    service->stopSession(ble->id(), true);

    // A link brought up for a device that goes before offering is closed.
    service->performAction(0, ble);
    runBackground();
    EXPECT_EQ(phone->openHandles, 2);  // the session's (the scripted one never closes it) and the pending one
    service->cleanup(ble);
    EXPECT_EQ(phone->openHandles, 1);
    EXPECT_FALSE(service->isAwaitingOffer(ble->id()));
    receive(ble, "kdeconnect.remotedisplay", {{"width", 2560}, {"height", 1600}});
    EXPECT_TRUE(background.empty());
}

TEST_F(RemoteDisplayServiceTest, InputReachesTheStreamedMonitor) {
    auto tab = connect("Tab");
    auto session = useAsDisplay(tab);
    ASSERT_TRUE(session);
    const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
        {{{"phase", "move"}, {"x", 0.5}, {"y", 0.25}}, {"moveto 1920 200"}},
        {{{"phase", "tap"}, {"x", 0.5}, {"y", 0.25}}, {}},
        {{{"phase", "move"}, {"x", "0.5"}, {"y", 0.25}}, {}},
        {{{"scrollX", 0}, {"scrollY", 30}, {"x", 1.7}, {"y", 0.5}}, {"moveto 2559 400", "scroll 0 30"}},
        // Without a position, where the device last touched.
        {{{"scrollX", -1e300}, {"scrollY", 1e300}}, {"moveto 2559 400", "scroll -2147483647 2147483647"}},
        {{{"phase", "bogus"}, {"scrollX", 1}, {"scrollY", 2}}, {"moveto 2559 400", "scroll 1 2"}},
        {{{"scrollX", 1}}, {}},
    };
    for (const auto& [body, events] : cases) {
        receive(tab, "kdeconnect.remotedisplay.input", body);
        EXPECT_EQ(session->events->take(), events) << body.dump();
    }
}

TEST_F(RemoteDisplayServiceTest, TouchesThatCannotReachTheDisplayAreDroppedAndToldOnce) {
    auto tab = connect("Tab");
    auto session = useAsDisplay(tab);
    ASSERT_TRUE(session);
    int posts = 0;
    auto observation = NotificationCenter::defaultCenter().addObserver(RemoteDisplayService::actionsChangedNotification,
                                                                       [&](const Notification&) { ++posts; });
    const auto stopNotice = [&] {
        for (const auto& action : service->actions(tab)) {
            if (action.id == 1) return action.service->actionNotice(1, tab);
        }
        return std::string("no stop action");
    };
    EXPECT_EQ(stopNotice(), "");

    session->unreachable = "no output shows it";
    for (const Json& body : {Json{{"phase", "down"}, {"x", 0.5}, {"y", 0.5}}, Json{{"phase", "up"}, {"x", 0.5}, {"y", 0.5}},
                             Json{{"phase", "rightClick"}, {"x", 0.1}, {"y", 0.1}}, Json{{"scrollX", 0}, {"scrollY", 30}}}) {
        receive(tab, "kdeconnect.remotedisplay.input", body);
    }
    EXPECT_TRUE(session->events->take().empty());
    const std::string told = "Touches from Tab are ignored: no output shows it";
    EXPECT_EQ(activity.records(), (std::vector<std::pair<std::string, ActivityLog::Kind>>{
                                      {"Using Tab as a display", ActivityLog::Kind::success},
                                      {told, ActivityLog::Kind::warn}}));
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(stopNotice(), told);

    // The next session starts with nothing to tell.
    service->performAction(1, tab);
    auto again = useAsDisplay(tab);
    ASSERT_TRUE(again);
    EXPECT_EQ(stopNotice(), "");
    receive(tab, "kdeconnect.remotedisplay.input", {{"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_EQ(again->events->take(), (std::vector<std::string>{"moveto 1920 400", "press left"}));
}

TEST_F(RemoteDisplayServiceTest, ASessionThatEndsTwiceIsStoppedOnce) {
    auto tab = connect("Tab");
    auto session = useAsDisplay(tab);
    sentBodies(tab);
    session->onEnded(tab->id());
    session->onEnded(tab->id());
    queue->runPending();
    EXPECT_EQ(session->stops, 1);
    EXPECT_EQ(sentBodies(tab), (std::vector<Json>{stopBody, stopBody}));

    // Cursor shapes go to the device as base64 PNG.
    auto again = useAsDisplay(tab);
    sentBodies(tab);
    again->onCursorUpdate(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}, 3, 4);
    queue->runPending();
    auto cursor = sentBodies(tab, "kdeconnect.remotedisplay");
    ASSERT_EQ(cursor.size(), 1u);
    EXPECT_EQ(cursor[0], (Json{{"cursorUpdate", true}, {"cursorVisible", true}, {"cursorImage", "iVBORw=="}, {"cursorHotX", 3.0},
                               {"cursorHotY", 4.0}}));
}

TEST_F(RemoteDisplayServiceTest, TheLastStopResumesBluetooth) {
    auto a = connect("A");
    auto b = connect("B", Connection::TransportKind::lan, "192.168.1.21");
    useAsDisplay(a);
    service->performAction(0, b);
    Json body = {{"width", 2560}, {"height", 1600}, {"port", 5000}, {"addresses", {"192.168.1.21"}}};
    receive(b, "kdeconnect.remotedisplay", body);
    runBackground();
    EXPECT_EQ(bluetooth, std::vector<bool>{true});
    service->stopSession(a->id(), true);
    EXPECT_EQ(bluetooth, std::vector<bool>{true});
    service->cleanup(b);
    EXPECT_EQ(bluetooth, (std::vector<bool>{true, false}));
    EXPECT_TRUE(RemoteDisplaySessions::deviceIds().empty());
}

}  // namespace
}  // namespace orbilane
