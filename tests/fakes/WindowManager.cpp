#include "WindowManager.h"

#include "PrivateXvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

namespace orbilane::testing {

namespace {

Display* x(void* display) { return static_cast<Display*>(display); }

// A window may go while the test reads it: its BadWindow is no reason to end the test program.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }
XErrorHandler previousHandler = nullptr;

// The 32-bit items of a property (a window or atom list, WM_STATE).
std::vector<unsigned long> longs(Display* display, ::Window window, const char* name) {
    std::vector<unsigned long> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

std::string title(Display* display, ::Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 8) {
        out.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    return out;
}

}  // namespace

bool WindowManager::installed() { return programOnPath("openbox"); }

WindowManager::WindowManager(const std::string& display) {
    if (!installed()) return;
    // Its settings and cache in a folder of the test's own, not the user's.
    std::string pattern = (std::filesystem::temp_directory_path() / "orbilane-openbox-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    home_ = pattern;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        setenv("DISPLAY", display.c_str(), 1);
        for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            setenv(variable, home_.c_str(), 1);
        }
        execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return;
    pid_ = pid;
    previousHandler = XSetErrorHandler(ignoreErrors);
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    Display* d = x(display_);
    const ::Window root = DefaultRootWindow(d);
    XSelectInput(d, root, PropertyChangeMask);
    const Atom selection = XInternAtom(d, "WM_S0", False);
    const bool managing = waitUntil([&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // it quit: another window manager, or no display
            return true;
        }
        const auto check = longs(d, root, "_NET_SUPPORTING_WM_CHECK");
        return XGetSelectionOwner(d, selection) != None && !check.empty() && check[0] != 0;
    }, std::chrono::seconds(20));
    if (!managing && pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

WindowManager::~WindowManager() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (display_) XCloseDisplay(x(display_));
    if (pid_ > 0 || display_) XSetErrorHandler(previousHandler);
    if (!home_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
}

void WindowManager::watchClients() {
    Display* d = x(display_);
    for (const auto client : longs(d, DefaultRootWindow(d), "_NET_CLIENT_LIST")) {
        XSelectInput(d, client, PropertyChangeMask);
    }
}

bool WindowManager::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (!display_) return false;
    Display* d = x(display_);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Windows that came since the last look report their changes from now on; then check.
        watchClients();
        XSync(d, False);
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
        }
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (XPending(d)) continue;
        pollfd readable{ConnectionNumber(d), POLLIN, 0};
        poll(&readable, 1, static_cast<int>(left.count()));
    }
}

std::optional<WindowManager::Window> WindowManager::waitForWindow(const std::string& wanted,
                                                                  const std::set<Window>& except,
                                                                  std::chrono::milliseconds timeout) {
    if (!running()) return std::nullopt;
    Display* d = x(display_);
    std::optional<Window> found;
    waitUntil([&] {
        for (const auto client : longs(d, DefaultRootWindow(d), "_NET_CLIENT_LIST")) {
            if (!except.count(client) && title(d, client) == wanted) {
                found = client;
                return true;
            }
        }
        return false;
    }, timeout);
    return found;
}

WindowManager::State WindowManager::state(Window window) {
    if (!display_) return State::none;
    const auto items = longs(x(display_), window, "WM_STATE");
    if (items.empty()) return State::none;
    if (items[0] == NormalState) return State::normal;
    if (items[0] == IconicState) return State::iconic;
    return State::none;
}

WindowManager::Window WindowManager::activeWindow() {
    if (!display_) return 0;
    Display* d = x(display_);
    const auto items = longs(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
    return items.empty() ? 0 : items[0];
}

void WindowManager::iconify(Window window) {
    if (!display_) return;
    Display* d = x(display_);
    XIconifyWindow(d, window, DefaultScreen(d));
    XFlush(d);
}

void WindowManager::maximize(Window window) {
    if (!display_) return;
    Display* d = x(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // add
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    event.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    event.xclient.data.l[3] = 2;  // from a pager, as the user asked
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
}

bool WindowManager::maximized(Window window) {
    if (!display_) return false;
    Display* d = x(display_);
    const auto states = longs(d, window, "_NET_WM_STATE");
    const auto has = [&](const char* name) {
        return std::find(states.begin(), states.end(), XInternAtom(d, name, False)) != states.end();
    };
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

std::string WindowManager::describe() {
    if (!display_) return "no window manager";
    Display* d = x(display_);
    std::ostringstream out;
    const Window active = activeWindow();
    for (const auto client : longs(d, DefaultRootWindow(d), "_NET_CLIENT_LIST")) {
        const State now = state(client);
        out << "0x" << std::hex << client << std::dec << " \"" << title(d, client) << "\" "
            << (now == State::normal ? "normal" : now == State::iconic ? "iconic" : "none")
            << (maximized(client) ? " maximized" : "") << (client == active ? " active" : "") << "\n";
    }
    if (active == 0) out << "no active window\n";
    return out.str();
}

}  // namespace orbilane::testing
