#include "UI/RemoteDesktop/WindowProportions.h"

#include <QGuiApplication>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orbilane {

void setWindowProportions(QWidget& window, int width, int height) {
    if (width < 1 || height < 1 || !window.isWindow()) return;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display()) return;
    Display* display = x11->display();
    const auto id = static_cast<Window>(window.winId());
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(display, id, &hints, &supplied);
    hints.flags |= PAspect;
    hints.min_aspect.x = hints.max_aspect.x = width;
    hints.min_aspect.y = hints.max_aspect.y = height;
    XSetWMNormalHints(display, id, &hints);
    XFlush(display);
}

}  // namespace orbilane
