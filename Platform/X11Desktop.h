#pragma once
// What the display session reads of the X11 desktop besides its pixels: the pointer's shape
// and place (XFixes), which a grab of the screen leaves out, and the primary RandR monitor that
// a desktop share mirrors. PNG bytes of a cursor shape travel to devices that draw it.

#include "Platform/ScreenRect.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

struct CursorImage {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    int x = 0;  // the pointer's position on the screen
    int y = 0;
    std::uint64_t serial = 0;  // changes with the shape
    // Premultiplied ARGB, row by row.
    std::vector<std::uint32_t> pixels;
};

class CursorSource {
public:
    virtual ~CursorSource() = default;
    // The cursor shown now; nothing when it cannot be read.
    virtual std::optional<CursorImage> current() = 0;
    // A source on the X display `displayName` (empty: $DISPLAY); null without XFixes.
    static std::unique_ptr<CursorSource> createX11(const std::string& displayName);
};

// The primary RandR monitor (the first listed when none is primary); nothing when the display
// cannot be opened.
std::optional<ScreenRect> primaryMonitorBounds(const std::string& displayName);

// A cursor shape as PNG (straight alpha); empty for an empty or malformed image.
std::vector<std::uint8_t> cursorPng(const CursorImage& cursor);

}  // namespace orbilane
