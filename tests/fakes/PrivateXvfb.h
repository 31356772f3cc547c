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

// An executable of that name is in one of PATH's folders.
bool programOnPath(const std::string& program);

class PrivateXvfb {
public:
    explicit PrivateXvfb(int width = 1280, int height = 800);
    virtual ~PrivateXvfb();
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
    // Shows width × height from the top-left corner on the server's first output, keeping the
    // screen's size unless `resizeScreen`. The X server keeps the pointer inside what outputs
    // show, so a test that moves it onto a monitor strip shows the strip too.
    bool showMode(int width, int height, bool resizeScreen = false) const;

    // Runs xrandr on this server with `arguments`: its exit status (127: no xrandr; -1: it did
    // not run or end).
    int xrandr(const std::vector<std::string>& arguments) const;

    // The RandR monitors listed now (name, x, y, width, height, the outputs that show it), read
    // on a fresh connection.
    struct Monitor {
        std::string name;
        int x = 0, y = 0, width = 0, height = 0;
        std::vector<std::string> outputs;
    };
    std::vector<Monitor> monitors() const;
    // The screen's size now, read on a fresh connection (Xlib keeps a connection's first size).
    std::pair<int, int> screenSize() const;

protected:
    // Runs `program` on a display number of its own with -displayfd and `arguments`.
    PrivateXvfb(const std::string& program, const std::vector<std::string>& arguments);
    // The output that shows the screen.
    std::string output_ = "screen";

private:
    void launch(const std::string& program, const std::vector<std::string>& arguments);

    pid_t pid_ = -1;
    std::string display_;
};

// An Xorg server of the test's own with the dummy video driver, as PrivateXvfb runs Xvfb (its
// own display number, no TCP, no input devices of the machine): unlike Xvfb it has spare RandR
// outputs (DUMMY1 to DUMMY15, disconnected) beside the one that shows the screen (DUMMY0).
// The screen starts at width × height (shown on DUMMY0) and may grow to 4096 × 2048. Runs as
// any user. Not running when xrandr is missing.
class PrivateXorgDummy final : public PrivateXvfb {
public:
    explicit PrivateXorgDummy(int width = 1280, int height = 800);
    ~PrivateXorgDummy() override;

    // Xorg and its dummy driver are there.
    static bool installed();
    // The outputs RandR lists now, and whether each shows part of the screen. Probes them first,
    // as xrandr and desktops do: the driver then reports an output that had a mode "connected".
    std::vector<std::pair<std::string, bool>> outputs() const;

private:
    explicit PrivateXorgDummy(std::string directory);
    static std::vector<std::string> arguments(const std::string& directory);
    std::string directory_;
};

}  // namespace orbilane::testing
