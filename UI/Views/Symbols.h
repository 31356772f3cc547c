#pragma once
// The small pictograms the windows use, drawn with the painter in a given colour so that they
// look the same with or without an icon theme.

#include <QColor>
#include <QPixmap>

namespace orbilane {

enum class Symbol {
    display,
    desktopComputer,
    laptopComputer,
    phone,
    tablet,
    tv,
    checkmarkCircleFill,
    xmarkCircleFill,
    exclamationmarkTriangleFill,
    exclamationmarkCircle,
    // The device list's.
    wifi,
    globe,
    arrowClockwise,
    boltSlash,
    antennaRadiowaves,
    infoCircle,
    infoCircleFill,
};

// "display", "desktopcomputer", "laptopcomputer", "iphone", "ipad", "tv",
// "checkmark.circle.fill", "xmark.circle.fill", "exclamationmark.triangle.fill",
// "exclamationmark.circle", "wifi", "globe", "arrow.clockwise", "bolt.slash",
// "antenna.radiowaves.left.and.right", "info.circle", "info.circle.fill".
const char* symbolName(Symbol symbol);

// The symbol in a square of `size` logical pixels.
QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio = 1.0);

}  // namespace orbilane
