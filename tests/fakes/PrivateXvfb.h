#pragma once
// An Xvfb of the test's own, on a display number of its own (100 and up, under a lock), listening on
// no TCP port. Input tests grab and synthesise input on it, out of the way of the screenshot
// tests on the suite's shared display. The server dies with the test process.
//
//     PrivateXvfb x;
//     if (!x.running()) GTEST_SKIP() << "no Xvfb";
//     XOpenDisplay(x.display().c_str());

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace orbilane::testing {

class PrivateXvfb {
public:
    explicit PrivateXvfb(int width = 1280, int height = 800);
    ~PrivateXvfb();
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    // True once the server has said which display it serves.
    bool running() const { return pid_ > 0; }
    // ":N".
    const std::string& display() const { return display_; }

    static bool installed();

    // Ends the server now (its clients lose their connection).
    void stop();

    // Shows a smaller part of the screen (xrandr --fb), so that RandR can grow it again up to
    // the size the server started with. False without xrandr.
    bool useSmallerScreen(int width, int height) const;
    // Shows width × height from the top-left corner on the server's one output, keeping the
    // screen's size unless `resizeScreen`. The X server keeps the pointer inside what outputs
    // show, so a test that moves it onto a monitor strip shows the strip too.
    bool showMode(int width, int height, bool resizeScreen = false) const;

    // The RandR monitors listed now (name, x, y, width, height), read on a fresh connection.
    struct Monitor {
        std::string name;
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::vector<Monitor> monitors() const;
    // The screen's size now, read on a fresh connection (Xlib keeps a connection's first size).
    std::pair<int, int> screenSize() const;

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace orbilane::testing
