#pragma once
// Where a window opens: centred on a screen, and never partly off the screen it is on; and
// bringing it to the front.

class QScreen;
class QWidget;

namespace orbilane {

// Centres the window in the free area of `screen`; null: the screen with the pointer, else the
// primary one.
void centreOnScreen(QWidget& window, QScreen* screen = nullptr);
// Moves the window, frame included, fully into the free area of the screen that holds its
// centre (a window on no screen is centred on the pointer's); a window larger than that area
// keeps its top left corner in it.
void keepOnScreen(QWidget& window);
// Shows the window above the others and gives it the keyboard, also when it was minimized
// (a maximized one comes back maximized). Every place that brings a window up goes through it.
void showInFront(QWidget& window);

}  // namespace orbilane
