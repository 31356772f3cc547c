// "Use as Display" through the program's own application: orbilane-testhost on host 0 of a
// private network with an X server of the test's own and the link harness's display client as
// the phone on host 1. On an Xvfb (started wide, then shown smaller so that RandR can grow it)
// the display is a monitor strip that no output shows: the phone decodes what it is sent, a
// window placed on the new monitor shows there, taps click nothing while the pointer cannot go
// there and move it there once an output shows the strip; stopping restores the screen. On
// Xorg with the dummy driver a spare output shows the display and taps press where the phone
// touched. A desktop share waits for "Allow". The control center's display panel and grid
// follow the session as it starts and as it ends from the panel, from the phone and by the
// link's loss, and each end logs the stream's counts once.

#include "PrivateDBus.h"
#include "PrivateXvfb.h"
#include "TestHostWithPhone.h"
#include "XEventReader.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <thread>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The RGB of a pixel of a binary PPM; nothing when unreadable.
std::optional<std::array<int, 3>> ppmPixel(const fs::path& file, int x, int y) {
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, max = 0;
    if (!(in >> magic >> width >> height >> max) || magic != "P6" || x >= width || y >= height) return std::nullopt;
    in.get();
    in.seekg(static_cast<std::streamoff>((static_cast<long>(y) * width + x) * 3), std::ios::cur);
    unsigned char rgb[3];
    if (!in.read(reinterpret_cast<char*>(rgb), 3)) return std::nullopt;
    return std::array<int, 3>{rgb[0], rgb[1], rgb[2]};
}

class RemoteDisplayTestHostTest : public testing::TestHostWithPhoneTest {
protected:
    // The test's X server, showing 1280 x 800; null (with `skip` saying why) when there is none.
    virtual std::unique_ptr<testing::PrivateXvfb> startServer(std::string& skip) {
        auto server = std::make_unique<testing::PrivateXvfb>(4096, 1600);
        if (!server->running()) skip = "no Xvfb";
        else if (!server->useSmallerScreen(1280, 800)) skip = "no xrandr";
        return skip.empty() ? std::move(server) : nullptr;
    }

    void SetUp() override {
        std::string skip;
        server_ = startServer(skip);
        if (!server_) GTEST_SKIP() << skip;

        ASSERT_TRUE(session_.running());
        testing::TestHostWithPhone::Setup setup;
        setup.label = "display-host";
        setup.phoneName = "Phone";
        setup.phoneFlags = {"--incoming-capabilities", "kdeconnect.remotedisplay,kdeconnect.remotedisplay.request",
                            "--outgoing-capabilities", "kdeconnect.remotedisplay,kdeconnect.remotedisplay.input"};
        setup.unset = {"WAYLAND_DISPLAY"};
        setup.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session_.address(), "DISPLAY=" + server_->display(),
                             "XDG_SESSION_TYPE=x11"};
        // The relay a relay offer's channel goes through runs beside the test host (only a
        // test that starts it uses it; the relay link transport stays off).
        setup.prepare = [](const fs::path& root) {
            fs::create_directories(root / "desktop" / "config");
            std::ofstream(root / "desktop" / "config" / "org.zentrovia.Orbilane.json")
                << Json{{"relayHost", "127.0.0.1:" + std::to_string(relayPort)}}.dump();
        };
        startPair(std::move(setup));
    }

    // The next request to the phone other than a keep-alive.
    std::optional<Json> requestOnPhone() {
        while (auto packet = pair_->packetOnPhone("kdeconnect.remotedisplay.request")) {
            if ((*packet)["body"].value("action", "") != "keepalive") return packet;
        }
        return std::nullopt;
    }
    // Answers the desktop-share question once the window is there.
    bool answer(const std::string& choice) {
        for (int i = 0; i < 200; ++i) {
            if (!host_->command("consent " + phoneId_ + " " + choice)) return false;
            auto line = host_->waitFor(
                [&](const Json& l) { return l.value("event", "") == "consent" || l.value("command", "") == "consent"; }, 10s);
            if (line && line->value("event", "") == "consent") return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::optional<Json> nextPicture(std::chrono::seconds patience = 30s) {
        return phone_->waitForEvent("displayPicture", Json::object(), patience);
    }

    // Starts the phone's display: an 800 x 600 monitor right of the 1280-wide screen.
    void useAsDisplay() {
        ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 0"));
        ASSERT_TRUE(requestOnPhone());
        ASSERT_TRUE(phone_->command(R"(display-offer {"width": 1600, "height": 1200})"));
        auto first = nextPicture();
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)["width"], 800);
        EXPECT_EQ(x().screenSize().first, 2080);
    }
    // The display action's notice for the user, as the control center reads it.
    std::string displayNotice() {
        if (!host_->command("actions " + phoneId_)) return "no answer";
        auto listed = host_->waitForEvent("actions");
        if (!listed) return "no answer";
        for (const auto& action : (*listed)["actions"]) {
            if (action["serviceId"] == "org.zentrovia.services.remotedisplay" && action["id"] == 1) {
                return action["notice"].get<std::string>();
            }
        }
        return "no stop action";
    }
    // The phone's stop, once the host has handled it (and all the phone sent before it).
    bool stopFromPhone() {
        if (!phone_->command("display-stop")) return false;
        for (int i = 0; i < 2000; ++i) {
            if (x().screenSize().first == 1280) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    testing::PrivateXvfb& x() { return *server_; }

    static constexpr int relayPort = 1790;
    std::unique_ptr<testing::PrivateXvfb> server_;
    testing::PrivateDBus session_;
};

// The same on Xorg with the dummy video driver, whose spare outputs can show the display.
class RemoteDisplaySpareOutputTestHostTest : public RemoteDisplayTestHostTest {
protected:
    std::unique_ptr<testing::PrivateXvfb> startServer(std::string& skip) override {
        if (!testing::PrivateXorgDummy::installed()) {
            skip = "no Xorg with the dummy video driver";
            return nullptr;
        }
        auto server = std::make_unique<testing::PrivateXorgDummy>(1280, 800);
        if (!server->running()) {
            skip = "Xorg with the dummy driver did not start here";
            return nullptr;
        }
        return server;
    }
};

TEST_F(RemoteDisplayTestHostTest, AnExtraMonitorStreamsToThePhoneAndTakesItsTouches) {
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 0"));
    auto start = requestOnPhone();
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["body"], (Json{{"action", "start"}, {"codec", "h264"}, {"usbMode", ""}, {"usb", false}}));
    // A 1600x1200 panel at scale 2 makes an 800x600 monitor (one pixel per point on X11).
    ASSERT_TRUE(phone_->command(R"(display-offer {"width": 1600, "height": 1200})"));
    auto first = nextPicture();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["width"], 800);
    EXPECT_EQ((*first)["height"], 600);
    const auto monitors = x().monitors();
    EXPECT_TRUE(std::any_of(monitors.begin(), monitors.end(), [](auto& m) { return m.name == "Orbilane — Phone"; }));
    EXPECT_EQ(x().screenSize().first, 2080);

    // A red window on the new monitor reaches the phone.
    Display* client = XOpenDisplay(x().display().c_str());
    ASSERT_TRUE(client);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0xFF0000;
    attributes.override_redirect = True;
    Window red = XCreateWindow(client, DefaultRootWindow(client), 1280 + 100, 100, 300, 200, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapRaised(client, red);
    XSync(client, False);
    const fs::path picture = (*first)["file"].get<std::string>();
    bool shown = false;
    for (int i = 0; i < 60 && !shown; ++i) {
        if (!nextPicture()) break;
        auto pixel = ppmPixel(picture, 250, 200);
        shown = pixel && (*pixel)[0] > 180 && (*pixel)[1] < 80 && (*pixel)[2] < 80;
    }
    EXPECT_TRUE(shown) << "the window on the new monitor never showed on the phone";

    // The phone's touch presses at the middle of the monitor. The X server keeps the pointer
    // where outputs show the screen, so the test shows the strip too.
    ASSERT_TRUE(x().showMode(2080, 800));
    ASSERT_TRUE(phone_->command("display-touch move 0.5 0.5"));
    bool moved = false;
    for (int i = 0; i < 2000 && !moved; ++i) {
        Window root = 0, child = 0;
        int px = 0, py = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(client, DefaultRootWindow(client), &root, &child, &px, &py, &wx, &wy, &mask);
        moved = px == 1280 + 400 && py == 300;
        if (!moved) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(moved);
    ASSERT_TRUE(x().showMode(1280, 800));

    // Stopping removes the monitor and shrinks the screen back.
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 1"));
    auto stop = requestOnPhone();
    ASSERT_TRUE(stop);
    EXPECT_EQ((*stop)["body"], (Json{{"action", "stop"}}));
    bool restored = false;
    for (int i = 0; i < 2000 && !restored; ++i) {
        restored = x().screenSize().first == 1280 && x().monitors().size() == 1;
        if (!restored) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(restored);
    XCloseDisplay(client);
}

TEST_F(RemoteDisplayTestHostTest, TheControlCenterFollowsTheSessionAndEachStopLogsTheStreamOnce) {
    // The control center as the command leaves it.
    auto cc = [&](const std::string& command) -> Json {
        if (!host_->command("cc " + command)) return Json::object();
        auto state = host_->waitForEvent("controlCenter", Json::object(), 30s);
        return state ? *state : Json::object();
    };
    auto footer = [](const Json& state) { return state.value("/column/footer"_json_pointer, std::string()); };
    auto functions = [](const Json& state) {
        std::vector<std::string> titles;
        for (const auto& f : state.value("functions", Json::array())) titles.push_back(f.value("title", ""));
        return titles;
    };
    auto has = [](const std::vector<std::string>& titles, const std::string& title) {
        return std::find(titles.begin(), titles.end(), title) != titles.end();
    };
    auto stopsLogged = [&] {
        const auto log = host_->stderrText();
        std::size_t count = 0;
        for (auto at = log.find("Display stream stopped after"); at != std::string::npos;
             at = log.find("Display stream stopped after", at + 1)) {
            ++count;
        }
        return count;
    };
    // Starts from the panel's own button; the first refresh once the phone sees pictures shows
    // the session.
    auto startFromThePanel = [&] {
        EXPECT_EQ(footer(cc("click start")), "start");
        auto start = requestOnPhone();
        ASSERT_TRUE(start);
        EXPECT_EQ((*start)["body"].value("action", ""), "start");
        ASSERT_TRUE(phone_->command(R"(display-offer {"width": 1600, "height": 1200})"));
        ASSERT_TRUE(nextPicture());
        const auto live = cc("model");
        EXPECT_EQ(footer(live), "stop") << live.dump();
        EXPECT_TRUE(has(functions(live), "Stop Using as Display")) << live.dump();
    };
    // Polls the panel until it offers Start again.
    auto waitForStart = [&] {
        Json state;
        for (int i = 0; i < 300; ++i) {
            state = cc("model");
            if (footer(state) == "start") break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(footer(state), "start") << state.dump();
        EXPECT_TRUE(has(functions(state), "Use as Display")) << state.dump();
    };
    auto waitForStops = [&](std::size_t count) {
        for (int i = 0; i < 200 && stopsLogged() < count; ++i) std::this_thread::sleep_for(50ms);
        // Once each: a later second line would show here too.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(stopsLogged(), count);
    };

    cc("select " + phoneId_);
    const auto opened = cc("press Use as Display");
    ASSERT_EQ(opened.value("/column/kind"_json_pointer, std::string()), "display") << opened.dump();
    EXPECT_EQ(footer(opened), "start");

    // Stopped from the panel.
    startFromThePanel();
    EXPECT_EQ(footer(cc("click stop")), "start");
    auto stop = requestOnPhone();
    ASSERT_TRUE(stop);
    EXPECT_EQ((*stop)["body"], (Json{{"action", "stop"}}));
    waitForStops(1);

    // Ended by the phone.
    startFromThePanel();
    ASSERT_TRUE(phone_->command("display-stop"));
    waitForStart();
    waitForStops(2);

    // The link goes: the phone quits.
    startFromThePanel();
    phone_->command("quit");
    waitForStops(3);
}

TEST_F(RemoteDisplayTestHostTest, ADesktopShareWaitsForAllow) {
    ASSERT_TRUE(phone_->command(R"(display-offer {"mode": "desktop", "width": 1280, "height": 800})"));
    // Nothing is streamed before the answer; "Deny" sends a stop.
    ASSERT_TRUE(answer("deny"));
    auto stop = requestOnPhone();
    ASSERT_TRUE(stop);
    EXPECT_EQ((*stop)["body"], (Json{{"action", "stop"}}));
    EXPECT_FALSE(phone_->waitForEvent("displayPicture", Json::object(), 0ms));

    // Asked again and allowed: the desktop streams.
    ASSERT_TRUE(phone_->command(R"(display-offer {"mode": "desktop", "width": 1280, "height": 800})"));
    ASSERT_TRUE(answer("allow"));
    auto first = nextPicture();
    ASSERT_TRUE(first);
    ASSERT_TRUE(phone_->command("display-stop"));
}

// A relay offer: the stream goes through orbilane-testrelay (beside the test host, reached by
// the phone over the private network) and decodes at the phone.
TEST_F(RemoteDisplayTestHostTest, ARelayOfferStreamsThroughTheRelay) {
    auto relay = pair_->runOnHost(0, ORBILANE_TESTRELAY_PATH, {"--listen", "0.0.0.0:" + std::to_string(relayPort)}, "relay");
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay->waitForEvent("listening"));
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 0"));
    ASSERT_TRUE(requestOnPhone());
    const std::string endpoint = pair_->network().address(0) + ":" + std::to_string(relayPort);
    ASSERT_TRUE(phone_->command(R"(display-offer {"width": 1280, "height": 960, "relay": ")" + endpoint + R"("})"));
    auto offer = phone_->waitForEvent("displayOffer");
    ASSERT_TRUE(offer);
    EXPECT_FALSE((*offer)["body"].contains("port"));
    auto picture = nextPicture();
    ASSERT_TRUE(picture) << relay->dump();
    EXPECT_EQ((*picture)["width"], 640);
    EXPECT_EQ((*picture)["height"], 480);
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 1"));
    auto stop = requestOnPhone();
    ASSERT_TRUE(stop);
    EXPECT_EQ((*stop)["body"], (Json{{"action", "stop"}}));
}

// No output shows the strip, so the X server keeps the pointer out of it: a tap there would
// press at the main monitor's right edge. Taps, right clicks and scrolls press nothing anywhere,
// and the user is told once, in the activity log and beside the display's Stop.
TEST_F(RemoteDisplayTestHostTest, TapsOnAStripNoOutputShowsPressNothing) {
    useAsDisplay();
    if (HasFailure()) return;
    testing::XEventReader reader(x().display());  // a window over the whole grown screen
    ASSERT_TRUE(reader.ready());
    for (const char* touch : {"down 0.5 0.5", "move 0.6 0.5", "up 0.6 0.5", "rightClick 0.9 0.9", "down 0 0", "up 1 1"}) {
        ASSERT_TRUE(phone_->command(std::string("display-touch ") + touch));
    }
    const Json scroll = {{"type", "kdeconnect.remotedisplay.input"},
                         {"body", {{"scrollX", 0}, {"scrollY", 40}, {"x", 0.5}, {"y", 0.5}}}};
    ASSERT_TRUE(phone_->command("send " + scroll.dump()));
    const std::string told =
        "Touches from Phone are ignored: this X session has no free video output for an extra display, so the pointer "
        "cannot reach it. For touch, turn on \u201cRemote desktop mirrors this screen\u201d and start a remote desktop "
        "from the device, or set up a spare video output (see Orbilane's README).";
    ASSERT_TRUE(host_->waitForEvent("activityEntry", {{"text", told}})) << host_->dump();
    EXPECT_EQ(displayNotice(), told);

    // Stopped from the phone: once the screen is back, the host has handled all it sent.
    ASSERT_TRUE(stopFromPhone());
    reader.readUntil([](const auto&) { return false; }, 500ms);
    EXPECT_TRUE(reader.buttonPlaces.empty()) << ::testing::PrintToString(reader.lines);
    ASSERT_TRUE(host_->command("activity"));
    auto activity = host_->waitForEvent("activity");
    ASSERT_TRUE(activity);
    int tellings = 0;
    for (const auto& entry : (*activity)["entries"]) tellings += entry["text"] == told;
    EXPECT_EQ(tellings, 1);
}

// A spare output shows the display: the pointer goes there, and a tap presses where the phone
// touched, a long press right-clicks there. Stopping gives the output back.
TEST_F(RemoteDisplaySpareOutputTestHostTest, TapsPressWhereThePhoneTouched) {
    useAsDisplay();
    if (HasFailure()) return;
    const auto outputs = static_cast<testing::PrivateXorgDummy&>(x()).outputs();
    EXPECT_EQ(std::count_if(outputs.begin(), outputs.end(), [](const auto& o) { return o.second; }), 2);
    testing::XEventReader reader(x().display());
    ASSERT_TRUE(reader.ready());
    for (const char* touch : {"down 0.5 0.5", "up 0.5 0.5", "rightClick 0.25 0.75"}) {
        ASSERT_TRUE(phone_->command(std::string("display-touch ") + touch));
    }
    ASSERT_TRUE(reader.readUntil([&](const auto&) { return reader.buttonPlaces.size() >= 4; }, 20s))
        << ::testing::PrintToString(reader.lines);
    std::vector<std::string> buttons;
    for (const auto& line : reader.lines) {
        if (line.rfind("motion", 0) != 0) buttons.push_back(line);
    }
    EXPECT_EQ(buttons, (std::vector<std::string>{"press 1", "release 1", "press 3", "release 3"}));
    const std::vector<std::pair<int, int>> places = {{1680, 300}, {1680, 300}, {1480, 450}, {1480, 450}};
    EXPECT_EQ(reader.buttonPlaces, places);
    EXPECT_EQ(displayNotice(), "");

    ASSERT_TRUE(stopFromPhone());
    const auto after = static_cast<testing::PrivateXorgDummy&>(x()).outputs();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& o) { return o.second; }), 1);
}

// The dummy driver reports an output "connected" for good once it had a mode, and has fifteen
// spare ones: the output a session turned off is spare again, so sixteen sessions in a row are
// each shown by it, and each tap presses where the phone touched.
TEST_F(RemoteDisplaySpareOutputTestHostTest, SixteenSessionsInARowAreEachShownByAnOutput) {
    auto& server = static_cast<testing::PrivateXorgDummy&>(x());
    const auto showing = [&] {
        std::vector<std::string> names;
        for (const auto& [name, shows] : server.outputs()) {
            if (shows) names.push_back(name);
        }
        return names;
    };
    for (int session = 1; session <= 16; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        ASSERT_NO_FATAL_FAILURE(useAsDisplay());
        EXPECT_EQ(showing(), (std::vector<std::string>{"DUMMY0", "DUMMY1"}));
        testing::XEventReader reader(x().display());
        ASSERT_TRUE(reader.ready());
        // A place of its own for each session, inside the 800 x 600 monitor at x 1280.
        const int across = session, down = session % 7 + 1;
        const std::string at = std::to_string(across / 32.0) + " " + std::to_string(down / 8.0);
        ASSERT_TRUE(phone_->command("display-touch down " + at));
        ASSERT_TRUE(phone_->command("display-touch up " + at));
        EXPECT_TRUE(reader.readUntil([&](const auto&) { return reader.buttonPlaces.size() >= 2; }, 20s))
            << ::testing::PrintToString(reader.lines);
        const std::pair<int, int> place{1280 + 25 * across, 75 * down};
        EXPECT_EQ(reader.buttonPlaces, (std::vector<std::pair<int, int>>{place, place}));
        EXPECT_EQ(displayNotice(), "");
        ASSERT_TRUE(stopFromPhone());
        EXPECT_EQ(showing(), std::vector<std::string>{"DUMMY0"});
    }
}

}  // namespace
}  // namespace orbilane
