// "Device Access" through the program's own application: orbilane-testhost on host 0 of a
// private network, drawing on an Xvfb of the test's own, and the link harness's display client
// as the phone on host 1. The phone streams our encoder's pattern to the port it is asked for;
// the window shows it; clicks and keys made with xdotool reach the phone as packets; closing
// tells the phone once; the phone's own request opens a viewer. A silent phone and one whose
// video never forms a frame get the watchdog's status; one that streams on after the viewer
// closed is caught on the vacated port.

#include "PrivateDBus.h"
#include "PrivateXvfb.h"
#include "TestHostWithPhone.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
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
    void SetUp() override {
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
    // The viewer's end reaches the phone (past the keyframe requests lost video brings).
    void expectPhoneToldTheViewerEnded() {
        auto ended = pair_->packetOnPhone("kdeconnect.remotedisplay");
        while (ended && (*ended)["body"].contains("keyframeRequest")) ended = pair_->packetOnPhone("kdeconnect.remotedisplay");
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["body"], (Json{{"ready", false}}));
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

    // The pattern fills the middle of the screen, where the window sits sized to the video.
    ASSERT_TRUE(phone_->command("display-stream " + address + " " + std::to_string(port) + " 10 320 240"));
    ASSERT_TRUE(phone_->waitForEvent("displayStreamed"));
    bool shown = false;
    for (int i = 0; i < 400 && !shown; ++i) {
        shown = greyLevels(xvfb_.display(), 640 - 80, 400 - 60, 160, 120) > 20;
        if (!shown) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(shown) << "the pattern never showed in the viewer";

    // A phone is driven by touch: a click is "down" and "up" where it was made.
    ASSERT_TRUE(xdotool("mousemove 640 400 click 1"));
    for (const char* phase : {"down", "up"}) {
        auto input = pair_->packetOnPhone("kdeconnect.remotedisplay.input");
        ASSERT_TRUE(input) << phase;
        EXPECT_EQ((*input)["body"]["phase"], phase);
        EXPECT_NEAR((*input)["body"]["x"].get<double>(), 0.5, 0.05);
        EXPECT_NEAR((*input)["body"]["y"].get<double>(), 0.5, 0.05);
    }

    // Keys: a letter, Tab, and Control with C.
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
    }

    // Stopping tells the phone.
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 3"));
    auto ended = pair_->packetOnPhone("kdeconnect.remotedisplay");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["body"], (Json{{"ready", false}}));

    // The phone asks to be viewed: a viewer opens and asks for its screen.
    ASSERT_TRUE(pair_->phoneSends("kdeconnect.remotedisplay", {{"viewRequest", true}}));
    auto again = viewerRequest();
    ASSERT_TRUE(again);
    EXPECT_NE((*again)["port"], nullptr);
    ASSERT_TRUE(host_->command("action " + phoneId_ + " org.zentrovia.services.remotedisplay 3"));
    auto closed = pair_->packetOnPhone("kdeconnect.remotedisplay");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["body"], (Json{{"ready", false}}));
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

}  // namespace
}  // namespace orbilane
