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
    DisplayInputInjector injector{events, [this] { return bounds; }};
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

TEST(DisplayInputInjectorTest, PhasesAreReadExactly) {
    EXPECT_EQ(DisplayInputInjector::parsePhase("hoverExit"), Phase::hoverExit);
    EXPECT_EQ(DisplayInputInjector::parsePhase("rightClick"), Phase::rightClick);
    for (const char* text : {"Down", "", "tap", "hoverexit", "down "}) {
        EXPECT_FALSE(DisplayInputInjector::parsePhase(text)) << text;
    }
}

}  // namespace
}  // namespace orbilane
