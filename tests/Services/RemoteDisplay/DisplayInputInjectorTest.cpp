#include "Services/RemoteDisplay/DisplayInputInjector.h"

#include "fakes/RecordingInputInjector.h"

#include <gtest/gtest.h>

#include <limits>

namespace orbilane {
namespace {

using Phase = DisplayInputInjector::Phase;

struct InjectorFixture {
    std::shared_ptr<testing::RecordingInputInjector> events = std::make_shared<testing::RecordingInputInjector>();
    std::optional<ScreenRect> bounds = ScreenRect{1440, 0, 1280, 800};
    std::string unreachable;  // why the pointer cannot reach the monitor
    DisplayInputInjector injector{events, [this] { return bounds; }, [this] { return unreachable; }};
};

TEST(DisplayInputInjectorTest, SequencesBecomePointerInput) {
    struct Case {
        std::vector<std::tuple<Phase, double, double>> touches;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {{{Phase::down, 0, 0}, {Phase::move, 0.5, 0.5}, {Phase::move, 0.25, 0.5}, {Phase::up, 0.25, 0.5}},
         {"moveto 1440 0", "press left", "moveto 2080 400", "moveto 1760 400", "moveto 1760 400", "release left"}},
        {{{Phase::move, 0.5, 0.5}}, {"moveto 2080 400"}},
        {{{Phase::down, 0, 0}, {Phase::hover, 0.5, 0.5}}, {"moveto 1440 0", "press left", "moveto 2080 400", "release left"}},
        {{{Phase::up, 0.5, 0.5}}, {"moveto 2080 400", "release left"}},
        {{{Phase::hoverExit, 0.5, 0.5}}, {}},
        {{{Phase::rightClick, 0.5, 0.5}}, {"moveto 2080 400", "press right", "release right"}},
        // Held to the monitor's edges: its last pixel, never the next monitor's first.
        {{{Phase::move, 1.5, -0.2}}, {"moveto 2719 0"}},
        {{{Phase::move, 1e308, -1e308}}, {"moveto 2719 0"}},
        {{{Phase::move, std::numeric_limits<double>::quiet_NaN(), 0.5},
          {Phase::down, 0.5, std::numeric_limits<double>::infinity()}},
         {}},
    };
    for (const auto& c : cases) {
        InjectorFixture f;
        for (auto [phase, nx, ny] : c.touches) f.injector.handleTouch(phase, nx, ny);
        EXPECT_EQ(f.events->take(), c.events);
    }
}

TEST(DisplayInputInjectorTest, RightClickKeepsAPressAndStopReleasesIt) {
    InjectorFixture f;
    f.injector.handleTouch(Phase::down, 0.5, 0.5);
    f.injector.handleTouch(Phase::rightClick, 0.5, 0.5);
    EXPECT_TRUE(f.injector.isDown());
    f.events->take();
    f.injector.releaseHeld();
    EXPECT_EQ(f.events->take(), std::vector<std::string>{"release left"});
    f.injector.releaseHeld();
    EXPECT_TRUE(f.events->take().empty());
}

TEST(DisplayInputInjectorTest, AGoneMonitorMakesEveryEventANoOp) {
    InjectorFixture f;
    f.bounds.reset();
    for (auto phase : {Phase::down, Phase::move, Phase::up, Phase::hover, Phase::rightClick}) {
        f.injector.handleTouch(phase, 0.5, 0.5);
    }
    EXPECT_TRUE(f.events->take().empty());
}

// Where the pointer cannot reach the monitor, the X server would put it at the edge of another
// one: nothing is injected, a press still held is let go, and the reason is told once.
TEST(DisplayInputInjectorTest, InputThePointerCannotDeliverIsDroppedAndToldOnce) {
    InjectorFixture f;
    std::vector<std::string> told;
    f.injector.onUnreachable = [&](const std::string& why) { told.push_back(why); };
    f.injector.handleTouch(Phase::down, 0.5, 0.5);
    f.events->take();
    f.unreachable = "no output shows it";
    f.injector.handleTouch(Phase::move, 0.6, 0.5);
    f.injector.handleTouch(Phase::up, 0.6, 0.5);
    EXPECT_EQ(f.events->take(), std::vector<std::string>{"release left"});
    EXPECT_FALSE(f.injector.isDown());
    for (auto phase : {Phase::down, Phase::move, Phase::up, Phase::hover, Phase::hoverExit, Phase::rightClick}) {
        f.injector.handleTouch(phase, 0.5, 0.5);
    }
    f.injector.scroll(0, 30, std::make_pair(0.5, 0.5));
    f.injector.scroll(0, 30, std::nullopt);
    EXPECT_TRUE(f.events->take().empty());
    EXPECT_EQ(told, std::vector<std::string>{"no output shows it"});

    // Reachable again (an output now shows it): input flows, and nothing more is told.
    f.unreachable.clear();
    f.injector.handleTouch(Phase::rightClick, 0, 0);
    EXPECT_EQ(f.events->take(), (std::vector<std::string>{"moveto 1440 0", "press right", "release right"}));
    EXPECT_EQ(told.size(), 1u);
}

// A scroll acts on the monitor: at its position, else where the device last touched, else in
// the middle; the pointer never stays wherever the user's mouse left it.
TEST(DisplayInputInjectorTest, AScrollGoesWhereTheDeviceTouches) {
    InjectorFixture f;
    f.injector.scroll(0, 30, std::nullopt);
    EXPECT_EQ(f.events->take(), (std::vector<std::string>{"moveto 2080 400", "scroll 0 30"}));
    f.injector.handleTouch(Phase::move, 0.25, 0.25);
    f.injector.scroll(-5, 0, std::nullopt);
    EXPECT_EQ(f.events->take(), (std::vector<std::string>{"moveto 1760 200", "moveto 1760 200", "scroll -5 0"}));
    f.injector.scroll(0, 1, std::make_pair(1.0, 1.0));
    EXPECT_EQ(f.events->take(), (std::vector<std::string>{"moveto 2719 799", "scroll 0 1"}));
    f.injector.scroll(std::numeric_limits<double>::infinity(), 0, std::nullopt);
    EXPECT_TRUE(f.events->take().empty());
}

TEST(DisplayInputInjectorTest, PhasesAreReadExactly) {
    EXPECT_EQ(DisplayInputInjector::parsePhase("hoverExit"), Phase::hoverExit);
    EXPECT_EQ(DisplayInputInjector::parsePhase("rightClick"), Phase::rightClick);
    for (const char* text : {"Down", "", "tap", "hoverexit", "down "}) {
        EXPECT_FALSE(DisplayInputInjector::parsePhase(text)) << text;
    }
}

}  // namespace
}  // namespace orbilane
