#pragma once
// Grabbing a window as the X server shows it, saving it for a person to look at, and telling
// a drawn window from a crashed or empty one.

#include <QImage>
#include <QString>

#include <functional>
#include <string>

class QWidget;

namespace orbilane::testing {

// Set by the test program when it runs on the test X server.
bool& screenshotDisplayAvailable();

// Maps the window, waits until the server has drawn it and reads it back from the server.
QImage grabFromServer(QWidget& window);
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
