// This desktop's input driving a device, against a fake capture: actions, the opening and stop
// sequences, translation thresholds and keys, one path sending, and the Alt+Escape timing on
// the queue's virtual clock.

#include "Services/RemoteInput/MacToRemoteInputService.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "FakeInputCapture.h"
#include "Platform/NotificationCenter.h"
#include "RecordingActivityLog.h"
#include "RecordingAlertPresenter.h"
#include "RecordingCaptureHud.h"

#include <gtest/gtest.h>

#include <thread>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using Kind = CapturedEvent::Kind;
using Source = CapturedEvent::Source;

CapturedEvent key(Kind kind, Keysym keysym, std::string text = {}, KeyModifiers modifiers = {},
                  Source source = Source::grab) {
    CapturedEvent event;
    event.kind = kind;
    event.keysym = keysym;
    event.text = std::move(text);
    event.modifiers = modifiers;
    event.source = source;
    return event;
}
CapturedEvent button(Kind kind, int number, Source source = Source::grab) {
    CapturedEvent event;
    event.kind = kind;
    event.button = number;
    event.source = source;
    return event;
}
CapturedEvent pointer(Kind kind, double dx, double dy, Source source = Source::raw) {
    CapturedEvent event;
    event.kind = kind;
    event.dx = dx;
    event.dy = dy;
    event.source = source;
    return event;
}

struct MacToRemoteInputServiceTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    testing::RecordingActivityLog activity;
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::shared_ptr<testing::FakeInputCapture> capture = std::make_shared<testing::FakeInputCapture>();
    std::shared_ptr<testing::RecordingCaptureHud> hud = std::make_shared<testing::RecordingCaptureHud>();
    std::shared_ptr<testing::RecordingAlertPresenter> alerts = std::make_shared<testing::RecordingAlertPresenter>();
    std::shared_ptr<MacToRemoteInputService> service =
        MacToRemoteInputService::create({capture, hud, alerts, queue, {}});
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> provider = ConnectionProvider::create(host);
    std::map<std::string, std::shared_ptr<testing::FakeLink>> links;
    std::vector<bool> states;
    ObserverToken observer = NotificationCenter::defaultCenter().addObserver(
        MacToRemoteInputService::captureStateChangedNotification, [this](const Notification& n) {
            states.push_back(std::any_cast<Json>(n.userInfo).at("capturing").get<bool>());
        });

    MacToRemoteInputServiceTest() { services->add(service); }

    std::shared_ptr<Device> connect(testing::Peer peer) {
        testing::storePeer(*host, peer.id(), peer.certificate(), true);
        auto link = testing::FakeLink::open(host, peer.identity(), Connection::TransportKind::lan, peer.certificate());
        links[peer.id()] = link;
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*provider, link);
        queue->runPending();
        return manager->device(peer.id());
    }
    // The bodies sent to the device since the last call.
    std::vector<Json> sent(const std::shared_ptr<Device>& device) {
        std::vector<Json> bodies;
        auto& link = links[device->id()];
        for (auto& entry : link->sent) {
            EXPECT_EQ(entry.packet.type, "kdeconnect.mousepad.request");
            bodies.push_back(entry.packet.body);
        }
        link->sent.clear();
        return bodies;
    }
    std::shared_ptr<Device> startOn(const std::string& name = "Pixel") {
        testing::Peer peer;
        peer.name = name;
        auto device = connect(peer);
        service->performAction(MacToRemoteInputService::startAction, device);
        queue->runPending();
        sent(device);
        return device;
    }
    void emit(const CapturedEvent& event) {
        capture->emit(event);
        queue->runPending();
    }
};

std::vector<std::pair<int, std::string>> titles(const std::vector<ServiceAction>& actions) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& action : actions) out.emplace_back(action.id, action.title);
    return out;
}

TEST_F(MacToRemoteInputServiceTest, ActionsOpenOneCaptureAtATime) {
    testing::Peer pa, pb;
    pa.name = "A";
    pb.name = "B";
    auto a = connect(pa);
    auto b = connect(pb);
    using Titles = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(titles(service->actions(a)), (Titles{{1, "Control Remote Device"}}));

    service->performAction(1, a);
    EXPECT_EQ(titles(service->actions(a)), (Titles{{2, "Stop Input Capture"}})) << "open while the start is pending";
    service->performAction(1, b);  // ignored: one capture at a time
    queue->runPending();
    EXPECT_EQ(capture->calls, std::vector<std::string>{"start"});
    EXPECT_EQ(hud->calls, std::vector<std::string>{"show A"});
    EXPECT_EQ(sent(a), (std::vector<Json>{{{"controlling", true}}}));
    EXPECT_TRUE(sent(b).empty());
    EXPECT_EQ(titles(service->actions(b)), (Titles{{1, "Control Remote Device"}}));
    EXPECT_EQ(activity.records(), (std::vector<std::pair<std::string, ActivityLog::Kind>>{
                                      {"Controlling A", ActivityLog::Kind::success}}));
    EXPECT_EQ(states, std::vector<bool>{true});

    service->performAction(7, a);
    EXPECT_TRUE(service->isCapturing());
    service->performAction(2, a);
    EXPECT_FALSE(service->isCapturing());
    EXPECT_EQ(titles(service->actions(a)), (Titles{{1, "Control Remote Device"}}));
    links[a->id()]->close();
    queue->runPending();
    EXPECT_TRUE(service->actions(a).empty()) << "unreachable";
}

TEST_F(MacToRemoteInputServiceTest, StopSequenceReleasesTheDragFirstAndRunsOnce) {
    auto device = startOn();
    emit(button(Kind::buttonDown, 1));
    EXPECT_EQ(sent(device), (std::vector<Json>{{{"singlehold", true}}}));

    // From another thread: moved to the main queue; twice: once.
    std::thread([&] { service->stopCapturing(); }).join();
    EXPECT_TRUE(service->isCapturing());
    queue->runPending();
    service->stopCapturing();
    EXPECT_EQ(sent(device), (std::vector<Json>{{{"singlerelease", true}}, {{"controlling", false}}}));
    EXPECT_EQ(capture->calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(hud->calls, (std::vector<std::string>{"show Pixel", "hide"}));
    EXPECT_EQ(activity.texts(), (std::vector<std::string>{"Controlling Pixel", "Stopped controlling Pixel"}));
    EXPECT_EQ(activity.records().back().second, ActivityLog::Kind::info);
    EXPECT_EQ(states, (std::vector<bool>{true, false}));

    // Events after the stop go nowhere.
    capture->handler = nullptr;
    service->handleEvent(button(Kind::buttonDown, 1));
    EXPECT_TRUE(sent(device).empty());
}

TEST_F(MacToRemoteInputServiceTest, TheTargetGoingAwayEndsTheCaptureAnotherDeviceDoesNot) {
    auto device = startOn();
    testing::Peer otherPeer;
    auto other = connect(otherPeer);
    service->cleanup(other);
    EXPECT_TRUE(service->isCapturing());
    links[device->id()]->close();
    queue->runPending();
    EXPECT_FALSE(service->isCapturing());
    EXPECT_EQ(capture->calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(hud->calls.back(), "hide");
    EXPECT_EQ(states.back(), false);
}

TEST_F(MacToRemoteInputServiceTest, ACaptureClosedBeforeItOpenedEndsQuietly) {
    testing::Peer peer;
    auto device = connect(peer);
    // Stopped between the start and its opening steps: nothing is taken, nothing sent.
    service->startCapturing(device);
    service->stopCapturing();
    queue->runPending();
    EXPECT_TRUE(capture->calls.empty());
    EXPECT_TRUE(hud->calls.empty());
    EXPECT_TRUE(sent(device).empty());
    EXPECT_TRUE(activity.texts().empty());

    // Stopped and started again in between: only the second start opens.
    service->startCapturing(device);
    service->stopCapturing();
    service->startCapturing(device);
    queue->runPending();
    EXPECT_EQ(capture->calls, std::vector<std::string>{"start"});
    EXPECT_EQ(sent(device), (std::vector<Json>{{{"controlling", true}}}));
    service->stopCapturing();
    queue->runPending();
    sent(device);
    capture->calls.clear();
    states.clear();
    ActivityLog::shared().removeAllForTesting();

    // Not available (Wayland): an alert, the capture refused, the device told nothing.
    capture->available = false;
    service->startCapturing(device);
    queue->runPending();
    EXPECT_FALSE(service->isCapturing());
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].first, MacToRemoteInputService::unavailableMessage);
    EXPECT_TRUE(capture->calls.empty());
    EXPECT_TRUE(sent(device).empty());
    EXPECT_TRUE(activity.texts().empty());
    EXPECT_EQ(states, std::vector<bool>{false});

    // The capture cannot start at all: ends quietly too.
    capture->available = true;
    capture->result = InputCapture::Start::failed;
    service->startCapturing(device);
    queue->runPending();
    EXPECT_FALSE(service->isCapturing());
    EXPECT_TRUE(sent(device).empty());
}

TEST_F(MacToRemoteInputServiceTest, EventsBecomeBodiesAboveTheThresholds) {
    auto device = startOn();
    KeyModifiers shift, ctrl, super, all;
    shift.shift = true;
    ctrl.ctrl = true;
    super.super = true;
    all.shift = all.ctrl = all.alt = all.super = true;
    struct Case {
        CapturedEvent event;
        std::vector<Json> bodies;
    };
    const std::vector<Case> cases = {
        {pointer(Kind::motion, 0.5, 0.5), {}},
        {pointer(Kind::motion, 0.51, 0), {{{"dx", 0.51}, {"dy", 0}}}},
        {pointer(Kind::motion, -3, 2.25), {{{"dx", -3}, {"dy", 2.25}}}},
        {pointer(Kind::scroll, 0.1, -0.1, Source::grab), {}},
        {pointer(Kind::scroll, 0, 10, Source::grab), {{{"scroll", true}, {"dx", 0}, {"dy", 10}}}},
        {key(Kind::keyDown, keysyms::returnKey, "\r"), {{{"specialKey", 3}, {"sendAck", false}}}},
        {key(Kind::keyDown, keysyms::f1 + 4), {{{"specialKey", 25}, {"sendAck", false}}}},
        {key(Kind::keyDown, keysyms::escape, "\x1b"), {{{"specialKey", 14}, {"sendAck", false}}}},
        {key(Kind::keyDown, keysyms::isoLeftTab, "", shift), {{{"specialKey", 2}, {"sendAck", false}, {"shift", true}}}},
        {key(Kind::keyDown, 'A', "A", shift), {{{"key", "A"}, {"sendAck", false}, {"shift", true}}}},
        {key(Kind::keyDown, 'c', "c", super), {{{"key", "c"}, {"sendAck", false}}}},
        {key(Kind::keyDown, 'c', "c", ctrl), {{{"key", "c"}, {"sendAck", false}, {"ctrl", true}}}},
        {key(Kind::keyDown, 0xe9, "é", all),
         {{{"key", "é"}, {"sendAck", false}, {"shift", true}, {"ctrl", true}, {"alt", true}}}},
        {key(Kind::keyDown, 0xff8d /* keypad Enter */), {}},
        {key(Kind::keyDown, keysyms::shiftL), {}},
        {key(Kind::keyUp, 'a', "a"), {}},
        {button(Kind::buttonDown, 3), {{{"rightclick", true}}}},
        {button(Kind::buttonUp, 3), {}},
        {button(Kind::buttonDown, 2), {{{"middleclick", true}}}},
        {button(Kind::buttonDown, 8), {}},
        // Grabbed, every left release is sent, with or without its hold.
        {button(Kind::buttonUp, 1), {{{"singlerelease", true}}}},
    };
    for (const auto& c : cases) {
        emit(c.event);
        EXPECT_EQ(sent(device), c.bodies) << int(c.event.kind) << " " << c.event.keysym << " " << c.event.dx;
    }

}

// Clicks as the desktop counts them (400 ms, 5 pixels apart at most), on both paths. A step is
// an event after a wait; `bodies` are what the whole run sends once its pauses have passed.
TEST_F(MacToRemoteInputServiceTest, ClickCountsFromTimeAndDistanceMakeDoubleClicks) {
    const Json hold{{"singlehold", true}};
    const Json release{{"singlerelease", true}};
    const std::vector<Json> doubleClick{hold, release, hold, release};
    auto concat = [](std::vector<std::vector<Json>> parts) {
        std::vector<Json> out;
        for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    KeyModifiers alt, super, ctrl;
    alt.alt = true;
    super.super = true;
    ctrl.ctrl = true;
    struct Step {
        std::chrono::milliseconds wait;
        CapturedEvent event;
    };
    auto down = [](KeyModifiers modifiers = {}, int number = 1) {
        auto event = button(Kind::buttonDown, number);
        event.modifiers = modifiers;
        return event;
    };
    auto up = [](KeyModifiers modifiers = {}, int number = 1) {
        auto event = button(Kind::buttonUp, number);
        event.modifiers = modifiers;
        return event;
    };
    auto move = [](double dx, double dy) { return pointer(Kind::motion, dx, dy); };
    struct Case {
        const char* name;
        InputCapture::Start start;
        std::vector<Step> steps;
        std::vector<Json> bodies;
    };
    const auto grabbed = InputCapture::Start::grabbed;
    const auto watching = InputCapture::Start::watchingOnly;
    const std::vector<Case> cases = {
        {"double click", grabbed, {{0ms, down()}, {80ms, up()}, {80ms, down()}, {80ms, up()}},
         concat({{hold, release}, doubleClick, {release}})},
        {"triple click: the third is a press", grabbed,
         {{0ms, down()}, {50ms, up()}, {50ms, down()}, {50ms, up()}, {50ms, down()}, {50ms, up()}},
         concat({{hold, release}, doubleClick, {release, hold, release}})},
        {"second press after the interval", grabbed, {{0ms, down()}, {100ms, up()}, {300ms, down()}, {10ms, up()}},
         {hold, release, hold, release}},
        {"just inside the interval", grabbed, {{0ms, down()}, {100ms, up()}, {299ms, down()}},
         concat({{hold, release}, doubleClick})},
        {"moved 5 pixels: still a double click", grabbed, {{0ms, down()}, {0ms, move(3, -2)}, {0ms, up()}, {0ms, down()}},
         concat({{hold, {{"dx", 3}, {"dy", -2}}, release}, doubleClick})},
        {"moved 6 pixels", grabbed, {{0ms, down()}, {0ms, move(3, -3)}, {0ms, up()}, {0ms, down()}},
         {hold, {{"dx", 3}, {"dy", -3}}, release, hold}},
        {"another button between", grabbed, {{0ms, down()}, {0ms, up()}, {0ms, down({}, 3)}, {0ms, down()}},
         {hold, release, {{"rightclick", true}}, hold}},
        {"modifiers do not matter when grabbed", grabbed, {{0ms, down(alt)}, {0ms, up(alt)}, {0ms, down(super)}},
         concat({{hold, release}, doubleClick})},
        // Watching only: the second click's release and Super or Alt clicks are the desktop's,
        // and a release within 300 ms of the last one is not sent.
        {"double click, watching", watching, {{0ms, down()}, {80ms, up()}, {80ms, down()}, {80ms, up()}},
         concat({{hold, release}, doubleClick})},
        {"triple click, watching", watching,
         {{0ms, down()}, {50ms, up()}, {50ms, down()}, {50ms, up()}, {50ms, down()}, {50ms, up()}},
         concat({{hold, release}, doubleClick})},
        {"Alt or Super click, watching", watching,
         {{0ms, down(alt)}, {10ms, up(alt)}, {1s, down(super)}, {10ms, up(super)}, {1s, down(ctrl)}, {10ms, up(ctrl)}},
         {hold, release}},
        {"releases 200 ms apart, watching", watching, {{0ms, down()}, {10ms, up()}, {190ms, move(10, 0)}, {0ms, down()},
                                                       {0ms, up()}},
         {hold, release, {{"dx", 10}, {"dy", 0}}, hold}},
    };
    for (const auto& c : cases) {
        capture->result = c.start;
        auto device = startOn();
        queue->advance(1s);  // the last release of the case before is long past
        for (const auto& step : c.steps) {
            queue->advance(step.wait);
            CapturedEvent event = step.event;
            // Watching only, the raw watch reports the buttons.
            if (c.start == watching) event.source = Source::raw;
            emit(event);
        }
        queue->advance(1s);
        EXPECT_EQ(sent(device), c.bodies) << c.name;
        service->stopCapturing();
        queue->runPending();
    }
}

TEST_F(MacToRemoteInputServiceTest, ADoubleClickPausesBetweenItsBodiesAndLaterInputWaitsBehindIt) {
    auto device = startOn();
    emit(button(Kind::buttonDown, 1));
    emit(button(Kind::buttonUp, 1));
    sent(device);
    emit(button(Kind::buttonDown, 1));
    emit(key(Kind::keyDown, 'a', "a"));
    emit(pointer(Kind::motion, 4, 0));
    const Json hold{{"singlehold", true}};
    const Json release{{"singlerelease", true}};
    EXPECT_EQ(sent(device), (std::vector<Json>{hold}));
    struct Pause {
        std::chrono::milliseconds wait;
        std::vector<Json> bodies;
    };
    const Pause pauses[] = {
        {19ms, {}},
        {1ms, {release}},
        {39ms, {}},
        {1ms, {hold}},
        {19ms, {}},
        // The move is a drag that no hold stands for (the double click ended in a release):
        // the hold goes first, the move 10 ms later.
        {1ms, {release, {{"key", "a"}, {"sendAck", false}}, hold}},
        {9ms, {}},
        {1ms, {{{"dx", 4}, {"dy", 0}}}},
    };
    for (const auto& pause : pauses) {
        queue->advance(pause.wait);
        EXPECT_EQ(sent(device), pause.bodies) << pause.wait.count();
    }

    // A stop in the middle sends the rest at once, before the closing bodies.
    emit(button(Kind::buttonUp, 1));
    sent(device);
    queue->advance(1s);
    emit(button(Kind::buttonDown, 1));
    emit(button(Kind::buttonUp, 1));
    emit(button(Kind::buttonDown, 1));
    sent(device);
    queue->advance(20ms);
    service->stopCapturing();
    EXPECT_EQ(sent(device), (std::vector<Json>{release, hold, release, {{"controlling", false}}}));
    queue->advance(1s);
    EXPECT_TRUE(sent(device).empty());
}

// A drag starts with a hold standing on the device; where none stands, the drag sends it first
// and its first move 10 ms later, and the stop lets go of it.
TEST_F(MacToRemoteInputServiceTest, ADragThatStartsWithoutAHoldSendsTheHoldFirst) {
    const Json hold{{"singlehold", true}};
    const Json release{{"singlerelease", true}};
    KeyModifiers alt;
    alt.alt = true;
    capture->result = InputCapture::Start::watchingOnly;
    auto device = startOn();
    // Watching only, a press with Alt is the desktop's: nothing goes out for it.
    auto pressed = button(Kind::buttonDown, 1, Source::raw);
    pressed.modifiers = alt;
    emit(pressed);
    EXPECT_TRUE(sent(device).empty());
    emit(pointer(Kind::motion, 3, 1));
    EXPECT_EQ(sent(device), std::vector<Json>{hold});
    queue->advance(9ms);
    EXPECT_TRUE(sent(device).empty());
    queue->advance(1ms);
    EXPECT_EQ(sent(device), (std::vector<Json>{{{"dx", 3}, {"dy", 1}}}));
    // The hold stands now: further moves go as they are.
    emit(pointer(Kind::motion, 2, 0));
    EXPECT_EQ(sent(device), (std::vector<Json>{{{"dx", 2}, {"dy", 0}}}));
    service->stopCapturing();
    EXPECT_EQ(sent(device), (std::vector<Json>{release, {{"controlling", false}}}));

    // A press that sent its hold drags without another; moves with no button held are moves.
    capture->result = InputCapture::Start::grabbed;
    device = startOn("Tab");
    emit(pointer(Kind::motion, 2, 0));
    emit(button(Kind::buttonDown, 1));
    emit(pointer(Kind::motion, 2, 0));
    emit(button(Kind::buttonUp, 1));
    emit(pointer(Kind::motion, 2, 0));
    const Json move{{"dx", 2}, {"dy", 0}};
    EXPECT_EQ(sent(device), (std::vector<Json>{move, hold, move, release, move}));
}

TEST_F(MacToRemoteInputServiceTest, OnePathSendsEachEvent) {
    struct Case {
        InputCapture::Start start;
    };
    for (auto c : {Case{InputCapture::Start::grabbed}, Case{InputCapture::Start::watchingOnly}}) {
        capture->result = c.start;
        auto device = startOn();
        for (Source source : {Source::grab, Source::raw}) {
            emit(key(Kind::keyDown, 'a', "a", {}, source));
            emit(button(Kind::buttonDown, 1, source));
            emit(button(Kind::buttonUp, 1, source));
            emit(pointer(Kind::scroll, 0, 10, source));
        }
        emit(pointer(Kind::motion, 2, 0, Source::raw));
        emit(pointer(Kind::motion, 2, 0, Source::grab));
        EXPECT_EQ(sent(device), (std::vector<Json>{{{"key", "a"}, {"sendAck", false}},
                                                   {{"singlehold", true}},
                                                   {{"singlerelease", true}},
                                                   {{"scroll", true}, {"dx", 0}, {"dy", 10}},
                                                   {{"dx", 2}, {"dy", 0}}}));
        service->stopCapturing();
        queue->runPending();
    }
}

TEST_F(MacToRemoteInputServiceTest, AltEscapeStopsOnceWithinHalfASecondOfTheAltPress) {
    KeyModifiers alt;
    alt.alt = true;
    struct Case {
        const char* name;
        std::chrono::milliseconds holdAlt;  // Alt down, this long, Alt up
        std::chrono::milliseconds thenEscape;
        bool altHeldAtEscape;
        bool stops;
    };
    const std::vector<Case> cases = {
        {"held", 0ms, 0ms, true, true},
        {"0.4 s after the press", 100ms, 300ms, false, true},
        {"0.5 s after the press", 100ms, 400ms, false, false},
        {"long hold, then at once", 1000ms, 0ms, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = startOn();
        emit(key(Kind::keyDown, keysyms::altL, "", {}, Source::grab));
        if (!c.altHeldAtEscape) {
            queue->advance(c.holdAlt);
            emit(key(Kind::keyUp, keysyms::altL, "", alt, Source::grab));
            queue->advance(c.thenEscape);
        }
        // Both paths see the press and the release.
        const KeyModifiers mods = c.altHeldAtEscape ? alt : KeyModifiers{};
        service->handleEvent(key(Kind::keyDown, keysyms::escape, "\x1b", mods, Source::raw));
        service->handleEvent(key(Kind::keyDown, keysyms::escape, "\x1b", mods, Source::grab));
        service->handleEvent(key(Kind::keyUp, keysyms::escape, "\x1b", mods, Source::grab));
        queue->runPending();
        if (c.stops) {
            EXPECT_FALSE(service->isCapturing());
            EXPECT_EQ(sent(device), (std::vector<Json>{{{"controlling", false}}}));
            EXPECT_EQ(std::count(capture->calls.begin(), capture->calls.end(), "stop"), 1);
        } else {
            EXPECT_TRUE(service->isCapturing());
            EXPECT_EQ(sent(device), (std::vector<Json>{{{"specialKey", 14}, {"sendAck", false}}}));
            service->stopCapturing();
            queue->runPending();
        }
        capture->calls.clear();
    }
}

}  // namespace
}  // namespace orbilane
