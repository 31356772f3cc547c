#pragma once
// Grabbing a window as the X server shows it, saving it for a person to look at, and telling
// a drawn window from a crashed or empty one.

#include <QImage>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace orbilane::testing {

// Set by the test program when it runs on the test X server.
bool& screenshotDisplayAvailable();

// Maps the window, waits until the server has drawn it and reads it back from the server. A
// text the window cuts (cutTexts) fails the test.
QImage grabFromServer(QWidget& window);
// The shown labels and buttons of the window whose text does not fit: given less width or
// height than the text needs (word wrap honoured), or partly outside the window or a parent.
// One line each, naming the widget. Cutting is ElidedLabel's purpose: it is not looked at, nor
// is a widget in a scrolled list, where a row at the edge is cut by design.
std::vector<std::string> cutTexts(QWidget& window);
// Saves under the build directory's screenshots/; returns the path.
std::string saveScreenshot(const QImage& image, const std::string& name);
// The share of pixels (0 ... 1) that differ clearly from the image's most common colour.
double detailShare(const QImage& image);
// A screenshot's name as a test name: "-" becomes "_".
std::string testNameOf(std::string name);
// Runs Qt's event loop (another X client may wait for an answer from us) until `done` or 10 s;
// false after 10 s.
bool spinUntil(const std::function<bool()>& done);

}  // namespace orbilane::testing
