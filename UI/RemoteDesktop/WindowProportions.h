#pragma once
// Asks the window manager to keep a window's proportions when the user resizes it (the aspect of
// the window's normal hints). X11 only: elsewhere the view letterboxes whatever size it gets.

class QWidget;

namespace orbilane {

void setWindowProportions(QWidget& window, int width, int height);

}  // namespace orbilane
