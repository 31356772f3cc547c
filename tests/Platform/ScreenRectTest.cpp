#include "Platform/ScreenRect.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

TEST(ScreenRectTest, CoverageByWhatOutputsShow) {
    const ScreenRect strip{1280, 0, 800, 600};
    struct Case {
        const char* what;
        std::vector<ScreenRect> parts;
        bool covered;
    };
    const std::vector<Case> cases = {
        {"only the main monitor", {{0, 0, 1280, 800}}, false},
        {"nothing shown", {}, false},
        {"one output over the whole screen", {{0, 0, 2080, 800}}, true},
        {"an output of its own", {{0, 0, 1280, 800}, {1280, 0, 800, 600}}, true},
        {"one pixel short on the right", {{0, 0, 2079, 800}}, false},
        {"one row short at the bottom", {{0, 0, 2080, 599}}, false},
        {"two outputs side by side", {{1280, 0, 400, 600}, {1680, 0, 400, 600}}, true},
        {"a gap of one column between them", {{1280, 0, 400, 600}, {1681, 0, 399, 600}}, false},
        {"overlapping outputs", {{1200, 0, 500, 700}, {1500, 0, 580, 600}}, true},
        {"a hole in the middle of four", {{1280, 0, 400, 300}, {1680, 0, 400, 299}, {1280, 300, 400, 300}, {1680, 300, 400, 300}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(coveredBy(strip, c.parts), c.covered) << c.what;
    EXPECT_TRUE(coveredBy({5, 5, 0, 10}, {}));
}

}  // namespace
}  // namespace orbilane
