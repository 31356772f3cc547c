#include "Services/RemoteDisplay/VirtualDisplay.h"

#include "Platform/X11InputInjector.h"
#include "Platform/X11VirtualDisplayBackend.h"
#include "fakes/LogCapture.h"
#include "fakes/PrivateXvfb.h"
#include "fakes/SimulatedVirtualDisplayBackend.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <optional>
#include <thread>

namespace orbilane {
namespace {

using Size = VirtualDisplay::Size;

TEST(VirtualDisplayTest, RefreshLadders) {
    const std::vector<std::pair<double, std::vector<double>>> cases = {
        {60, {60}},           {59.94, {60}},          {75, {60, 75}},
        {90, {60, 90}},       {100, {60, 90, 100}},   {120, {60, 90, 120}},
        {144, {60, 90, 120, 144}}, {30, {30}},
    };
    for (const auto& [rate, ladder] : cases) {
        EXPECT_EQ(VirtualDisplay::refreshLadder(rate), ladder) << rate;
        EXPECT_EQ(VirtualDisplay::fallbackLadder(rate), std::vector<double>{rate >= 60 ? 60 : rate}) << rate;
    }
}

TEST(VirtualDisplayTest, DescriptorTakesTheLargestSidesAndTheFirstSizesMillimetres) {
    auto sizes = VirtualDisplay::sizesOffered({1280, 800}, {{1280, 800}, {1024, 1024}});
    EXPECT_EQ(sizes, (std::vector<Size>{{1280, 800}, {1024, 1024}}));
    auto d = VirtualDisplay::descriptorFor("Orbilane — Tab", sizes, true);
    EXPECT_EQ(d.maxPixelsWide, 2560);
    EXPECT_EQ(d.maxPixelsHigh, 2048);
    EXPECT_NEAR(d.widthMillimetres, 270.848, 1e-9);
    EXPECT_NEAR(d.heightMillimetres, 169.28, 1e-9);
    EXPECT_EQ(d.vendorId, 0x3456u);
    EXPECT_EQ(d.productId, 0x1234u);
    EXPECT_EQ(d.serialNumber, 1u);
}

TEST(VirtualDisplayTest, BestModeWantsTheExactPointSizeAndTheNearestRate) {
    const std::vector<DisplayModeInfo> modes = {
        {1280, 800, 2557, 1600, 60},    // 3 pixels short
        {1280, 800, 2558, 1598, 59.94},  // within 2 pixels
        {1280, 800, 2560, 1600, 60},
        {1280, 800, 2560, 1600, 60},
        {1024, 640, 2048, 1280, 60},
    };
    auto best = VirtualDisplay::bestMode(modes, {1280, 800}, true, 60);
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, modes[2]);
    EXPECT_EQ(*VirtualDisplay::bestMode({modes[0], modes[1]}, {1280, 800}, true, 60), modes[1]);
    EXPECT_FALSE(VirtualDisplay::bestMode({modes[0], modes[4]}, {1280, 800}, true, 60));
}

struct SimulatedDisplay {
    testing::SimulatedVirtualDisplayBackend backend;
    int sleeps = 0;
    std::string reason;
    std::unique_ptr<VirtualDisplay> create(bool retina, double rate) {
        return VirtualDisplay::create(backend, "Orbilane — Tab", {1280, 800}, retina, {}, rate, reason, [this](auto) { ++sleeps; });
    }
};

TEST(VirtualDisplayTest, RefusedLaddersFallBackThenFail) {
    {
        SimulatedDisplay s;
        testing::LogCapture logs;
        s.backend.state->refuseSettings = 1;
        auto display = s.create(false, 120);
        ASSERT_TRUE(display);
        ASSERT_EQ(s.backend.state->settings.size(), 2u);
        EXPECT_EQ(s.backend.state->settings[1], (std::vector<VirtualDisplayMode>{{1280, 800, 60}}));
        EXPECT_TRUE(logs.contains("services", "failed for 1280x800 with rates [60.0, 90.0, 120.0]"));
        EXPECT_TRUE(logs.contains("services", "rejected the 120.000000Hz ladder; the display runs at 60.000000Hz"));
        EXPECT_EQ(display->requestedRefreshRate(), 120);
    }
    {
        SimulatedDisplay s;
        s.backend.state->refuseSettings = 2;
        EXPECT_FALSE(s.create(true, 60));
        EXPECT_TRUE(s.backend.state->removed);
    }
    {
        SimulatedDisplay s;
        s.backend.state->neverRegisters = true;
        EXPECT_FALSE(s.create(true, 60));
        EXPECT_TRUE(s.backend.state->removed);
    }
    {
        SimulatedDisplay s;
        s.backend.state->refuseCreate = true;
        EXPECT_FALSE(s.create(true, 60));
        EXPECT_EQ(s.reason, X11VirtualDisplayBackend::cannotGrow);
    }
}

TEST(VirtualDisplayTest, ModeSelectionWaitsForTheModesAndGivesUpAfterTenTries) {
    {
        SimulatedDisplay s;
        s.backend.state->pollsUntilModes = 3;
        auto display = s.create(true, 60);
        ASSERT_TRUE(display);
        EXPECT_EQ(s.sleeps, 3);
        ASSERT_EQ(s.backend.state->selected.size(), 1u);
        EXPECT_EQ(s.backend.state->selected[0], (DisplayModeInfo{1280, 800, 2560, 1600, 60}));
        EXPECT_EQ(display->backingPixelSize(), (Size{2560, 1600}));
    }
    {
        SimulatedDisplay s;
        testing::LogCapture logs;
        s.backend.state->refuseSelection = true;
        ASSERT_TRUE(s.create(true, 60));
        EXPECT_EQ(s.sleeps, 9);
        EXPECT_TRUE(logs.contains("services", "Giving up on selecting the 1280x800@60.000000Hz mode"));
    }
    {
        // Not Retina at 60 Hz: nothing to select.
        SimulatedDisplay s;
        ASSERT_TRUE(s.create(false, 60));
        EXPECT_EQ(s.backend.state->modePolls, 0);
    }
}

TEST(VirtualDisplayTest, WithoutPerMonitorScaleTheMonitorIsPointsTimesOneAndSaysSo) {
    SimulatedDisplay s;
    testing::LogCapture logs;
    s.backend.state->perMonitorScale = false;
    auto display = s.create(true, 60);
    ASSERT_TRUE(display);
    EXPECT_EQ(s.backend.state->settings[0], (std::vector<VirtualDisplayMode>{{1280, 800, 60}}));
    display->logRealisedGeometry(2.0);
    EXPECT_TRUE(logs.contains("services", "Requested 2.000000x but the display realised 1.000000x"));
    EXPECT_TRUE(logs.contains("services", "X11 has no per-monitor scale"));
}

// An Xvfb of the test's own, started wide and shown at 1280 x 800, so that RandR can grow it.
struct GrowableXvfb {
    testing::PrivateXvfb x{4096, 1600};
    bool usable() { return x.running() && x.useSmallerScreen(1280, 800); }
    std::optional<ScreenRect> monitor(const std::string& name) const {
        for (const auto& m : x.monitors()) {
            if (m.name == name) return ScreenRect{m.x, m.y, m.width, m.height};
        }
        return std::nullopt;
    }
};

TEST(X11VirtualDisplayTest, GrowsTheScreenByAStripAndShrinksItBack) {
    if (!testing::PrivateXvfb::installed()) GTEST_SKIP() << "no Xvfb";
    GrowableXvfb server;
    if (!server.usable()) GTEST_SKIP() << "no xrandr";
    const auto& x = server.x;
    X11VirtualDisplayBackend backend(x.display());
    std::string reason;
    {
        auto display = VirtualDisplay::create(backend, "Orbilane — Phone", {1280, 1000}, true, {{1024, 640}}, 60, reason,
                                              [](auto) {});
        ASSERT_TRUE(display) << reason;
        EXPECT_NE(display->displayId(), 0u);
        EXPECT_EQ(x.screenSize(), std::make_pair(2560, 1000));
        EXPECT_EQ(server.monitor("Orbilane — Phone"), (ScreenRect{1280, 0, 1280, 1000}));
        EXPECT_EQ(display->bounds(), (ScreenRect{1280, 0, 1280, 1000}));
        EXPECT_EQ(display->backingPixelSize(), (Size{1280, 1000}));
        // No output shows the strip: the pointer cannot go there, until one does.
        EXPECT_EQ(display->pointerUnreachableReason(), X11VirtualDisplayBackend::noOutputShowsIt);
        ASSERT_TRUE(x.showMode(2560, 1000));
        EXPECT_EQ(display->pointerUnreachableReason(), "");
        ASSERT_TRUE(x.showMode(1280, 800));
    }
    EXPECT_EQ(x.screenSize(), std::make_pair(1280, 800));
    EXPECT_EQ(x.monitors().size(), 1u);

    // Wider than the server can grow: refused, nothing left behind.
    auto tooWide = VirtualDisplay::create(backend, "Orbilane — Wall", {4000, 800}, false, {}, 60, reason, [](auto) {});
    EXPECT_FALSE(tooWide);
    EXPECT_EQ(reason, X11VirtualDisplayBackend::cannotGrow);
    EXPECT_EQ(x.screenSize(), std::make_pair(1280, 800));
}

// Xorg with the dummy driver has spare outputs: the display gets one of its own, right of the
// screen, and the pointer goes there as onto any monitor. Each session takes a free one and
// gives it back.
TEST(X11VirtualDisplayTest, ASpareOutputShowsTheDisplayAndThePointerReachesIt) {
    if (!testing::PrivateXorgDummy::installed()) GTEST_SKIP() << "no Xorg with the dummy video driver";
    testing::PrivateXorgDummy x(1280, 800);
    ASSERT_TRUE(x.running());
    ASSERT_EQ(x.screenSize(), std::make_pair(1280, 800));
    X11VirtualDisplayBackend backend(x.display());
    const auto shown = [&] {
        std::vector<std::string> names;
        for (const auto& [name, showing] : x.outputs()) {
            if (showing) names.push_back(name);
        }
        return names;
    };
    const auto monitor = [&](const std::string& name) -> std::optional<ScreenRect> {
        for (const auto& m : x.monitors()) {
            if (m.name == name) return ScreenRect{m.x, m.y, m.width, m.height};
        }
        return std::nullopt;
    };
    std::string reason;
    for (int session = 0; session < 2; ++session) {
        auto display = VirtualDisplay::create(backend, "Orbilane — Phone", {800, 600}, false, {}, 60, reason, [](auto) {});
        ASSERT_TRUE(display) << reason;
        EXPECT_EQ(display->bounds(), (ScreenRect{1280, 0, 800, 600}));
        EXPECT_EQ(x.screenSize(), std::make_pair(2080, 800));
        EXPECT_EQ(shown().size(), 2u);
        EXPECT_EQ(monitor("Orbilane — Phone"), (ScreenRect{1280, 0, 800, 600}));
        EXPECT_EQ(display->pointerUnreachableReason(), "");

        X11InputInjector injector(x.display());
        injector.movePointerTo(1280 + 799, 599);
        Display* client = XOpenDisplay(x.display().c_str());
        ASSERT_TRUE(client);
        int px = 0, py = 0;
        for (int i = 0; i < 2000 && !(px == 2079 && py == 599); ++i) {
            Window root = 0, child = 0;
            int wx = 0, wy = 0;
            unsigned mask = 0;
            XQueryPointer(client, DefaultRootWindow(client), &root, &child, &px, &py, &wx, &wy, &mask);
            if (px != 2079) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(std::make_pair(px, py), std::make_pair(2079, 599));
        XCloseDisplay(client);
        display.reset();
        EXPECT_EQ(x.screenSize(), std::make_pair(1280, 800));
        EXPECT_EQ(shown(), std::vector<std::string>{"DUMMY0"});
        EXPECT_FALSE(monitor("Orbilane — Phone"));
    }
}

// The dummy driver reports an output "connected" for good once it had a mode. One this program
// set up and turned off is spare again and comes first, for a later start too (by a mark on the
// output; where the mark is gone, the backend that set it up still knows it). An output the user
// shows, or one the user gave a mode and turned off, is never taken.
TEST(X11VirtualDisplayTest, AnOutputItTurnedOffIsSpareAgainAndTheUsersAreNot) {
    if (!testing::PrivateXorgDummy::installed()) GTEST_SKIP() << "no Xorg with the dummy video driver";
    testing::PrivateXorgDummy x(1280, 800);
    ASSERT_TRUE(x.running());
    const auto start = [&](X11VirtualDisplayBackend& backend, const std::string& name) {
        std::string reason;
        auto display = VirtualDisplay::create(backend, name, {800, 600}, false, {}, 60, reason, [](auto) {});
        EXPECT_TRUE(display) << reason;
        return display;
    };
    // The output that shows the monitor `name`, and whether the pointer reaches it.
    const auto shownBy = [&](const std::unique_ptr<VirtualDisplay>& display, const std::string& name) {
        std::string by = "no output";
        for (const auto& m : x.monitors()) {
            if (m.name == name && m.outputs.size() == 1) by = m.outputs[0];
        }
        if (display && !display->pointerUnreachableReason().empty()) by += " (unreachable)";
        return by;
    };
    // A session, after a desktop's look at the outputs (a probe: the driver has DUMMY1 "connected"
    // from then on).
    const auto session = [&](X11VirtualDisplayBackend& backend) {
        x.outputs();
        auto display = start(backend, "Orbilane — Phone");
        return shownBy(display, "Orbilane — Phone");
    };

    X11VirtualDisplayBackend backend(x.display());
    for (int n = 0; n < 16; ++n) EXPECT_EQ(session(backend), "DUMMY1") << "session " << n + 1;
    EXPECT_EQ(x.screenSize(), std::make_pair(1280, 800));
    X11VirtualDisplayBackend later(x.display());  // as a later start of the program
    EXPECT_EQ(session(later), "DUMMY1");

    // The mark removed: DUMMY1 is "connected", and a start that did not set it up leaves it.
    Display* other = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(other);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(other, DefaultRootWindow(other));
    ASSERT_TRUE(resources);
    for (int i = 0; i < resources->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(other, resources, resources->outputs[i]);
        if (info && std::string(info->name, info->nameLen) == "DUMMY1") {
            XRRDeleteOutputProperty(other, resources->outputs[i], XInternAtom(other, "_ORBILANE_EXTRA_MONITOR", False));
        }
        if (info) XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(resources);
    XSync(other, False);
    XCloseDisplay(other);
    X11VirtualDisplayBackend another(x.display());
    EXPECT_EQ(session(another), "DUMMY2");
    EXPECT_EQ(session(backend), "DUMMY1");

    // The user shows part of the screen on DUMMY1, and gave DUMMY3 a mode and turned it off.
    for (const std::vector<std::string>& step : {std::vector<std::string>{"--output", "DUMMY1", "--mode", "640x480", "--pos", "0x0"},
                                                 {"--addmode", "DUMMY3", "640x480"},
                                                 {"--output", "DUMMY3", "--mode", "640x480", "--pos", "0x0"},
                                                 {"--output", "DUMMY3", "--off"}}) {
        ASSERT_EQ(x.xrandr(step), 0) << ::testing::PrintToString(step);
    }
    EXPECT_EQ(session(backend), "DUMMY2");
    // Two at once: the second takes a fresh output.
    auto phone = start(backend, "Orbilane — Phone");
    auto tab = start(later, "Orbilane — Tab");
    EXPECT_EQ(shownBy(phone, "Orbilane — Phone"), "DUMMY2");
    EXPECT_EQ(shownBy(tab, "Orbilane — Tab"), "DUMMY4");
    EXPECT_EQ(x.screenSize(), std::make_pair(2880, 800));
    tab.reset();
    phone.reset();
    EXPECT_EQ(x.screenSize(), std::make_pair(1280, 800));
    const auto outputs = x.outputs();
    const std::vector<std::pair<std::string, bool>> firstFive(outputs.begin(), outputs.begin() + std::min<std::size_t>(outputs.size(), 5));
    EXPECT_EQ(firstFive, (std::vector<std::pair<std::string, bool>>{
                             {"DUMMY0", true}, {"DUMMY1", true}, {"DUMMY2", false}, {"DUMMY3", false}, {"DUMMY4", false}}));
}

TEST(X11VirtualDisplayTest, AMonitorRemovedBehindOurBackHasNoBounds) {
    if (!testing::PrivateXvfb::installed()) GTEST_SKIP() << "no Xvfb";
    GrowableXvfb server;
    if (!server.usable()) GTEST_SKIP() << "no xrandr";
    const auto& x = server.x;
    X11VirtualDisplayBackend backend(x.display());
    std::string reason;
    auto display = VirtualDisplay::create(backend, "Orbilane — Phone", {800, 600}, false, {}, 60, reason, [](auto) {});
    ASSERT_TRUE(display);
    Display* other = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(other);
    XRRDeleteMonitor(other, DefaultRootWindow(other), XInternAtom(other, "Orbilane — Phone", False));
    XSync(other, False);
    XCloseDisplay(other);
    EXPECT_FALSE(display->bounds());
    EXPECT_EQ(display->lostReason(), "the monitor was removed");
    display.reset();  // deleting a monitor that is gone is an X error, logged, not fatal
    EXPECT_EQ(x.screenSize(), std::make_pair(1280, 800));
}

}  // namespace
}  // namespace orbilane
