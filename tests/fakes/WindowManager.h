#pragma once
// Openbox on a test's own X server, as a desktop runs a window manager: it frames the programs'
// windows, minimizes (iconifies) them and gives them the focus as a user meets it. The test reads
// what the window manager did on a connection of its own: a window's WM_STATE and the root's
// _NET_ACTIVE_WINDOW, waiting for its property changes, never for time. Xlib stays in the .cpp.
//
//     PrivateXvfb x;
//     WindowManager wm(x.display());
//     if (!wm.running()) GTEST_SKIP() << "no openbox";
//     auto window = wm.waitForWindow("Settings");
//     wm.iconify(*window);
//     EXPECT_TRUE(wm.waitUntil([&] { return wm.state(*window) == WindowManager::State::iconic; }));

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace orbilane::testing {

class WindowManager {
public:
    // Starts openbox on `display` and returns once it manages windows (it owns the WM_S0
    // selection and named itself on the root window).
    explicit WindowManager(const std::string& display);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    static bool installed();
    bool running() const { return pid_ > 0 && display_ != nullptr; }

    using Window = unsigned long;
    // WM_STATE of a client window: none when it has none (withdrawn, or not managed yet).
    enum class State { none, normal, iconic };

    // The first managed window titled exactly `title` (_NET_WM_NAME) that is not in `except`,
    // once there is one.
    std::optional<Window> waitForWindow(const std::string& title, const std::set<Window>& except = {},
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    State state(Window window);
    // The window the window manager made the active one (_NET_ACTIVE_WINDOW), 0 for none.
    Window activeWindow();
    // Shown and the active one.
    bool inFront(Window window) { return state(window) == State::normal && activeWindow() == window; }

    // Asks the window manager to iconify the window, as a task bar does (WM_CHANGE_STATE).
    void iconify(Window window);
    // Asks it to maximize the window both ways, as its title bar's button does (_NET_WM_STATE).
    void maximize(Window window);
    // The window manager keeps the window maximized both ways.
    bool maximized(Window window);

    // Checks `done` now and after each property change of the root or a managed window until it
    // holds; false when the timeout passes first.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // What a failed wait shows: each managed window's title, state and whether it is active.
    std::string describe();

private:
    void watchClients();

    pid_t pid_ = -1;
    void* display_ = nullptr;
    std::string home_;
};

}  // namespace orbilane::testing
