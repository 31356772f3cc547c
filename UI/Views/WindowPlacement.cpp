#include "UI/Views/WindowPlacement.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace orbilane {

namespace {

QScreen* pointerScreen() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    return screen ? screen : QGuiApplication::primaryScreen();
}

}  // namespace

void centreOnScreen(QWidget& window, QScreen* screen) {
    if (!screen) screen = pointerScreen();
    if (!screen) return;
    QRect frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());  // a window's position is its frame's
}

void keepOnScreen(QWidget& window) {
    const QRect frame = window.frameGeometry();
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) {
        centreOnScreen(window);
        return;
    }
    const QRect area = screen->availableGeometry();
    QPoint topLeft = frame.topLeft();
    topLeft.setX(std::max(area.left(), std::min(topLeft.x(), area.right() + 1 - frame.width())));
    topLeft.setY(std::max(area.top(), std::min(topLeft.y(), area.bottom() + 1 - frame.height())));
    if (topLeft != frame.topLeft()) window.move(topLeft);
}

void showInFront(QWidget& window) {
    const Qt::WindowStates state = window.windowState();
    if (state & Qt::WindowMinimized) {
        // show(), raise() and activateWindow() leave an iconified window iconified: only a new
        // state maps it again (the window manager then shows it as it was, maximized or not).
        window.setWindowState((state & ~Qt::WindowMinimized) | Qt::WindowActive);
    }
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace orbilane
