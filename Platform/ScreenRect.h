#pragma once
// A rectangle of the screen in pixels, origin at the screen's top-left corner, y downwards.

namespace orbilane {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

}  // namespace orbilane
