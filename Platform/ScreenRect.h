#pragma once
// A rectangle of the screen in pixels, origin at the screen's top-left corner, y downwards.

#include <vector>

namespace orbilane {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;

    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// Whether every pixel of `area` lies in at least one of `parts` (an empty area always does).
bool coveredBy(const ScreenRect& area, const std::vector<ScreenRect>& parts);

}  // namespace orbilane
