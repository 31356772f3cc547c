// "Device Access" through the program's own application: orbilane-testhost on host 0 of a
// private network, drawing on an Xvfb of the test's own, and the link harness's display client
// as the phone on host 1. The phone streams our encoder's pattern to the port it is asked for;
// the window shows it; clicks and keys made with xdotool reach the phone as packets; closing
// tells the phone once; the phone's own request opens a viewer. A silent phone and one whose
// video never forms a frame get the watchdog's status; one that streams on after the viewer
// closed is caught on the vacated port. A phone reachable only through orbilane-testrelay gets
// a relay channel to stream on, and the viewer's clicks and keys reach it through the relay.

#include "PrivateDBus.h"
#include "PrivateXvfb.h"
#include "TestHostWithPhone.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The grey levels seen in a box of the screen.
std::size_t greyLevels(const std::string& display, int x, int y, int width, int height) {
    Display* client = XOpenDisplay(display.c_str());
    if (!client) return 0;
    std::set<unsigned long> levels;
    if (XImage* image = XGetImage(client, DefaultRootWindow(client), x, y, width, height, AllPlanes, ZPixmap)) {
        for (int py = 0; py < height; py += 2) {
            for (int px = 0; px < width; px += 2) levels.insert(XGetPixel(image, px, py) & 0xff);
        }
        XDestroyImage(image);
    }
    XCloseDisplay(client);
    return levels.size();
}

class RemoteDesktopTestHostTest : public testing::TestHostWithPhoneTest {
protected:
    void SetUp() override { startOnOwnDisplay(); }
    // The pair on the test's own X server and session bus; `adjust` adds to the set-up.
    void startOnOwnDisplay(const std::function<void(testing::TestHostWithPhone::Setup&)>& adjust = {}) {
        if (!xvfb_.running()) GTEST_SKIP() << "no Xvfb";
        if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "no xdotool";
        ASSERT_TRUE(session_.running());
        testing::TestHostWithPhone::Setup setup;
        setup.label = "viewer-host";
        setup.phoneName = "Phone";
        setup.phoneFlags = {"--incoming-capabilities",
                            "kdeconnect.remotedisplay,kdeconnect.remotedisplay.input,kdeconnect.mousepad.request",
                            "--outgoing-capabilities", "kdeconnect.remotedisplay"};
        setup.unset = {"WAYLAND_DISPLAY"};
        setup.environment = {"DBUS_SESSION_BUS_ADDRESS=" + session_.address(), "DISPLAY=" + xvfb_.display(),
                             "XDG_SESSION_TYPE=x11", "QT_QPA_PLATFORM=xcb"};
        if (adjust) adjust(setup);
        startPair(std::move(setup));
    }
    bool xdotool(const std::string& arguments) {
        return std::system(("DISPLAY=" + xvfb_.display() + " xdotool " + arguments).c_str()) == 0;
    }
    // The next viewer request that reached the phone.
    std::optional<Json> viewerRequest() {
        while (auto packet = pair_->packetOnPhone("kdeconnect.remotedisplay")) {
            if ((*packet)["body"].value("ready", false)) return (*packet)["body"];
        }
        return std::nullopt;
    }

    // "Device Access", and the request it sent: the address and port to stream to.
    std::optional<std::pair<std::string, int>> openViewer() {
        if (!host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 2")) return std::nullopt;
        auto request = viewerRequest();
        if (!request || !(*request)["addresses"].is_array() || (*request)["addresses"].empty()) return std::nullopt;
        return std::pair<std::string, int>((*request)["addresses"][0], (*request)["port"]);
    }
    void shortenWatchdog(int silence, int undecodable) {
        ASSERT_TRUE(host_->command("viewer-watchdog " + std::to_string(silence) + " " + std::to_string(undecodable)));
        ASSERT_TRUE(host_->waitForEvent("viewerWatchdog"));
    }
    // True once the viewer window shows `text` in a label.
    bool viewerShows(const std::string& text) {
        for (int i = 0; i < 600; ++i) {
            if (!host_->command("viewer")) return false;
            auto state = host_->waitForEvent("viewers");
            if (!state) return false;
            for (const auto& viewer : (*state)["viewers"]) {
                for (const auto& label : viewer["labels"]) {
                    if (label == text) return true;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // The next display packet that reached the phone, past the keyframe requests lost video brings.
    std::optional<Json> displayPacketOnPhone() {
        auto packet = pair_->packetOnPhone("kdeconnect.remotedisplay");
        while (packet && (*packet)["body"].contains("keyframeRequest")) packet = pair_->packetOnPhone("kdeconnect.remotedisplay");
        return packet;
    }
    // The viewer's end reaches the phone.
    void expectPhoneToldTheViewerEnded() {
        auto ended = displayPacketOnPhone();
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["body"], (Json{{"ready", false}}));
    }
    // The streamed pattern fills the middle of the screen, where the window sits sized to the video.
    bool patternShown() {
        for (int i = 0; i < 400; ++i) {
            if (greyLevels(xvfb_.display(), 640 - 80, 400 - 60, 160, 120) > 20) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    // A phone is driven by touch: a click in the middle is "down" and "up" there, and both come
    // over `transport`.
    void expectClickReachesThePhone(const std::string& transport) {
        ASSERT_TRUE(xdotool("mousemove 640 400 click 1"));
        for (const char* phase : {"down", "up"}) {
            auto input = pair_->packetOnPhone("kdeconnect.remotedisplay.input");
            ASSERT_TRUE(input) << phase;
            EXPECT_EQ((*input)["body"]["phase"], phase);
            EXPECT_NEAR((*input)["body"]["x"].get<double>(), 0.5, 0.05);
            EXPECT_NEAR((*input)["body"]["y"].get<double>(), 0.5, 0.05);
            EXPECT_EQ(phone_->eventsMatching("servicePacket", {{"packet", *input}}).at(0)["transport"], transport);
        }
    }
    // Keys: a letter, Tab, and Control with C, each a mousepad packet over `transport`.
    void expectKeysReachThePhone(const std::string& transport) {
        ASSERT_TRUE(xdotool("type a"));
        ASSERT_TRUE(xdotool("key Tab"));
        ASSERT_TRUE(xdotool("key ctrl+c"));
        const std::vector<Json> keys = {{{"sendAck", false}, {"key", "a"}},
                                        {{"sendAck", false}, {"specialKey", 2}},
                                        {{"sendAck", false}, {"key", "c"}, {"ctrl", true}}};
        for (const auto& expected : keys) {
            auto key = pair_->packetOnPhone("kdeconnect.mousepad.request");
            ASSERT_TRUE(key) << expected.dump();
            EXPECT_EQ((*key)["body"], expected);
            EXPECT_EQ(phone_->eventsMatching("servicePacket", {{"packet", *key}}).at(0)["transport"], transport);
        }
    }

    testing::PrivateXvfb xvfb_{1280, 800};
    testing::PrivateDBus session_;
};

TEST_F(RemoteDesktopTestHostTest, DeviceAccessShowsThePhoneAndSendsItTheDesktopsInput) {
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 2"));
    auto request = viewerRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["mode"], "desktop");
    EXPECT_EQ((*request)["maxBitrate"], 25000000);
    ASSERT_TRUE((*request)["addresses"].is_array() && !(*request)["addresses"].empty());
    const std::string address = (*request)["addresses"][0];
    const int port = (*request)["port"];

    ASSERT_TRUE(phone_->command("display-stream " + address + " " + std::to_string(port) + " 10 320 240"));
    ASSERT_TRUE(phone_->waitForEvent("displayStreamed"));
    EXPECT_TRUE(patternShown()) << "the pattern never showed in the viewer";
    expectClickReachesThePhone("lan");
    expectKeysReachThePhone("lan");

    // Stopping tells the phone (past a keyframe request a lost datagram may have brought).
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 3"));
    expectPhoneToldTheViewerEnded();

    // The phone asks to be viewed: a viewer opens and asks for its screen.
    ASSERT_TRUE(pair_->phoneSends("kdeconnect.remotedisplay", {{"viewRequest", true}}));
    auto again = viewerRequest();
    ASSERT_TRUE(again);
    EXPECT_NE((*again)["port"], nullptr);
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 3"));
    expectPhoneToldTheViewerEnded();
}

// A laptop is viewed with the pointer: until its picture comes, the viewer says what it waits
// for, in a window that fits this 1280 x 800 screen.
class RemoteDesktopOfALaptopTest : public RemoteDesktopTestHostTest {
protected:
    void SetUp() override {
        startOnOwnDisplay([](testing::TestHostWithPhone::Setup& setup) {
            setup.phoneName = "Laptop";
            setup.phoneFlags.insert(setup.phoneFlags.end(), {"--type", "laptop"});
        });
    }
    std::optional<Json> viewerState() {
        if (!host_->command("viewer")) return std::nullopt;
        auto state = host_->waitForEvent("viewers");
        if (!state || (*state)["viewers"].empty()) return std::nullopt;
        return (*state)["viewers"][0];
    }
};

TEST_F(RemoteDesktopOfALaptopTest, TheViewerSaysWhatItWaitsForUntilThePictureComes) {
    auto target = openViewer();
    ASSERT_TRUE(target);
    ASSERT_TRUE(viewerShows("Connecting to Laptop…"));
    auto waiting = viewerState();
    ASSERT_TRUE(waiting);
    EXPECT_LE((*waiting)["size"][0].get<int>(), 1280) << waiting->dump();
    EXPECT_LE((*waiting)["size"][1].get<int>(), 800) << waiting->dump();

    ASSERT_TRUE(phone_->command("display-stream " + target->first + " " + std::to_string(target->second) + " 10 320 240"));
    ASSERT_TRUE(phone_->waitForEvent("displayStreamed"));
    EXPECT_TRUE(patternShown()) << "the pattern never showed in the viewer";
    auto playing = viewerState();
    ASSERT_TRUE(playing);
    EXPECT_EQ((*playing)["labels"], Json::array()) << playing->dump();
    EXPECT_EQ((*playing)["size"], (Json{320, 240}));
}

// The watchdog's limits are cut to seconds; the order of its checks is what is tested.
TEST_F(RemoteDesktopTestHostTest, ASilentPhoneGetsNoVideoArrivedAndTheViewerCloses) {
    shortenWatchdog(2, 60);
    ASSERT_TRUE(openViewer());
    EXPECT_TRUE(viewerShows("No video arrived from Phone"));
    expectPhoneToldTheViewerEnded();
}

// Data arrives, so the viewer is not silent; it never decodes.
TEST_F(RemoteDesktopTestHostTest, UndecodableVideoGetsCouldNotBeDecoded) {
    shortenWatchdog(2, 3);
    auto target = openViewer();
    ASSERT_TRUE(target);
    ASSERT_TRUE(phone_->command("display-stream-on " + target->first + " " + std::to_string(target->second) + " garbage"));
    ASSERT_TRUE(phone_->waitForEvent("displayStreamOn"));
    EXPECT_TRUE(viewerShows("The video could not be decoded"));
    expectPhoneToldTheViewerEnded();
    ASSERT_TRUE(phone_->command("display-stream-off"));
    ASSERT_TRUE(phone_->waitForEvent("displayStreamOff"));
}

// A phone that goes on streaming after {"ready": false} is caught on the vacated port.
TEST_F(RemoteDesktopTestHostTest, APhoneThatKeepsStreamingAfterTheViewerClosesIsLogged) {
    auto target = openViewer();
    ASSERT_TRUE(target);
    ASSERT_TRUE(phone_->command("display-stream-on " + target->first + " " + std::to_string(target->second)));
    ASSERT_TRUE(phone_->waitForEvent("displayStreamOn"));
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 3"));
    expectPhoneToldTheViewerEnded();
    EXPECT_TRUE(host_->waitForEvent("activityEntry", {{"text", "Phone kept streaming after the viewer closed"}}, 30s))
        << host_->dump();
    ASSERT_TRUE(phone_->command("display-stream-off"));
    ASSERT_TRUE(phone_->waitForEvent("displayStreamOff"));
}

// The phone reachable only through orbilane-testrelay, which runs beside the test host: paired
// over the LAN first, then started again with the relay as its only transport.
class RemoteDesktopOverRelayTest : public RemoteDesktopTestHostTest {
protected:
    static constexpr int relayPort = 1790;

    void SetUp() override {
        startOnOwnDisplay([this](testing::TestHostWithPhone::Setup& setup) {
            setup.label = "viewer-relay";
            setup.hostFlags = {"--relay-dial-interval", "1000"};
            setup.prepare = [](const std::filesystem::path& root) {
                std::filesystem::create_directories(root / "desktop" / "config");
                std::ofstream(root / "desktop" / "config" / "org.zentrovia.Orbilane.json")
                    << Json{{"relayEnabled", true}, {"relayHost", "127.0.0.1:" + std::to_string(relayPort)}}.dump();
            };
            setup.beforePrograms = [this](testing::TestHostWithPhone& pair) {
                relay_ = pair.runOnHost(0, ORBILANE_TESTRELAY_PATH, {"--listen", "0.0.0.0:" + std::to_string(relayPort)},
                                        "relay");
                EXPECT_TRUE(relay_ && relay_->waitForEvent("listening"));
            };
        });
        if (IsSkipped() || HasFatalFailure()) return;
        endpoint_ = pair_->network().address(0) + ":" + std::to_string(relayPort);
        ASSERT_TRUE(pair_->restartPhone({"--relay", endpoint_}));
        phone_ = pair_->phone.get();
        ASSERT_TRUE(host_->waitForEvent("device",
                                        {{"deviceId", phoneId_}, {"reachable", true}, {"transports", {"relay"}}}, 60s))
            << relay_->dump();
    }
    void TearDown() override {
        if (HasFailure() && relay_) std::cerr << relay_->dump();
        RemoteDesktopTestHostTest::TearDown();
    }

    std::unique_ptr<testing::HarnessProcess> relay_;
    std::string endpoint_;
};

TEST_F(RemoteDesktopOverRelayTest, DeviceAccessStreamsThroughARelayChannelAndTheInputFollowsOverTheRelay) {
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 2"));
    auto request = viewerRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["maxBitrate"], 8000000);
    ASSERT_TRUE((*request)["relayChannel"].is_string()) << request->dump();
    const std::string token = (*request)["relayChannel"];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9A-F]{32}"))) << token;

    // The phone joins the viewer's channel and streams the pattern into it.
    ASSERT_TRUE(phone_->command("display-stream-relay " + endpoint_ + " " + token + " 10 320 240"));
    ASSERT_TRUE(phone_->waitForEvent("displayStreamed", {{"relayChannel", token}}, 60s));
    EXPECT_TRUE(relay_->waitForEvent("joined", {{"token", token}}));
    EXPECT_TRUE(patternShown()) << "the pattern never showed in the viewer";
    expectClickReachesThePhone("relay");
    expectKeysReachThePhone("relay");

    // Closing the window tells the phone once: the display packet after it answers the phone's
    // own request to be viewed, which opens a viewer on a channel of its own.
    ASSERT_TRUE(host_->command("viewer-close"));
    ASSERT_TRUE(host_->waitForEvent("viewersClosed", {{"count", 1}}));
    expectPhoneToldTheViewerEnded();
    ASSERT_TRUE(pair_->phoneSends("kdeconnect.remotedisplay", {{"viewRequest", true}}));
    auto again = displayPacketOnPhone();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["body"]["ready"], true);
    EXPECT_TRUE((*again)["body"]["relayChannel"].is_string());
    EXPECT_NE((*again)["body"]["relayChannel"], token);
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 3"));
    expectPhoneToldTheViewerEnded();
}

}  // namespace
}  // namespace orbilane
