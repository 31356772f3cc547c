#pragma once
// The small pictograms the windows use, drawn with the painter in a given colour so that they
// look the same with or without an icon theme.

#include <QColor>
#include <QPixmap>

#include <string>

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
    // The control center's.
    bluetooth,
    docOnClipboard,
    bell,
    folder,
    paperplane,
    phoneHandset,
    dotRadiowaves,
    battery100,
    bellAndWaves,
    keyboard,
    terminal,
    cursorarrowClick,
    playRectangle,
    puzzlepieceExtension,
    message,
    stopCircle,
    xmark,
    checkmark,
    chevronBackward,
    clockArrowCirclepath,
    displayAndArrowDown,
    laptopAndIphone,
    // The file browser's.
    folderFill,
    docFill,
    house,
    magnifyingglass,
    ellipsisCircle,
    ellipsis,
    // The send panel's.
    squareAndArrowUp,
};

// "display", "desktopcomputer", "laptopcomputer", "iphone", "ipad", "tv",
// "checkmark.circle.fill", "xmark.circle.fill", "exclamationmark.triangle.fill",
// "exclamationmark.circle", "wifi", "globe", "arrow.clockwise", "bolt.slash",
// "antenna.radiowaves.left.and.right", "info.circle", "info.circle.fill", "bluetooth",
// "doc.on.clipboard", "bell", "folder", "paperplane", "square.and.arrow.up", "phone", "dot.radiowaves.left.and.right",
// "battery.100", "bell.and.waves.left.and.right", "keyboard", "terminal", "cursorarrow.click",
// "play.rectangle", "puzzlepiece.extension", "message", "stop.circle", "xmark", "checkmark",
// "chevron.backward", "clock.arrow.circlepath", "display.and.arrow.down",
// "laptopcomputer.and.iphone", "folder.fill", "doc.fill", "house", "magnifyingglass",
// "ellipsis.circle", "ellipsis".
const char* symbolName(Symbol symbol);
// The symbol of that name; "puzzlepiece.extension" for a name it does not know.
Symbol symbolNamed(const std::string& name);

// The symbol in a square of `size` logical pixels.
QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio = 1.0);

}  // namespace orbilane
