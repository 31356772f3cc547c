#include "XEventReader.h"

#include "Platform/InputKeys.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>

namespace orbilane::testing {

namespace {

// The text of a keysym: Latin-1 and Unicode keysyms as their character, the Euro sign's own
// keysym as €, others by name.
std::string describe(KeySym keysym) {
    std::string out;
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
        appendUtf8(out, char32_t(keysym));
    } else if ((keysym & 0xff000000) == 0x01000000) {
        appendUtf8(out, char32_t(keysym & 0x00ffffff));
    } else if (keysym == 0x20ac) {
        appendUtf8(out, U'\u20ac');
    } else if (const char* name = XKeysymToString(keysym)) {
        out = name;
    } else {
        out = "?";
    }
    return out;
}

}  // namespace

struct XEventReader::Impl {
    Display* display = nullptr;
    Window window = 0;
};

XEventReader::XEventReader(const std::string& display) : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(display.c_str());
    if (!impl_->display) return;
    Display* d = impl_->display;
    const int screen = DefaultScreen(d);
    impl_->window = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen),
                                        DisplayHeight(d, screen), 0, 0, 0);
    XSelectInput(d, impl_->window,
                 KeyPressMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask);
    XMapWindow(d, impl_->window);
    XEvent event;
    do XWindowEvent(d, impl_->window, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(d, impl_->window, RevertToParent, CurrentTime);
    XSync(d, False);
}

XEventReader::~XEventReader() {
    if (impl_->display) XCloseDisplay(impl_->display);
}

bool XEventReader::ready() const { return impl_->display && impl_->window; }

bool XEventReader::readUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                             std::chrono::milliseconds deadline) {
    Display* d = impl_->display;
    if (!d) return false;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done(lines)) {
        if (!XPending(d)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd readable{ConnectionNumber(d), POLLIN, 0};
            poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            continue;
        }
        XEvent event;
        XNextEvent(d, &event);
        switch (event.type) {
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                break;
            case KeyPress: {
                KeySym keysym = NoSymbol;
                char buffer[32];
                XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
                // Xlib's copy of the keymap can miss a change that came just before the key when
                // this process is slow to read; the server's map is the one the key was typed with.
                if (keysym == NoSymbol) {
                    int perCode = 0;
                    if (KeySym* map = XGetKeyboardMapping(d, KeyCode(event.xkey.keycode), 1, &perCode)) {
                        if (perCode > 0) keysym = map[0];
                        XFree(map);
                    }
                }
                lines.push_back("key " + describe(keysym));
                break;
            }
            case ButtonPress:
            case ButtonRelease:
                lines.push_back((event.type == ButtonPress ? "press " : "release ") + std::to_string(event.xbutton.button));
                buttonPlaces.emplace_back(event.xbutton.x_root, event.xbutton.y_root);
                break;
            case MotionNotify:
                lines.push_back("motion " + std::to_string(event.xmotion.x_root) + " " +
                                std::to_string(event.xmotion.y_root) +
                                ((event.xmotion.state & Button1Mask) ? " held=1" : ""));
                break;
            default: break;
        }
    }
    return true;
}

bool XEventReader::readUntilEndsWith(const std::vector<std::string>& expected) {
    auto filtered = [&](const std::vector<std::string>& all) {
        std::vector<std::string> out;
        for (const auto& line : all) {
            if (line.rfind("motion", 0) != 0) out.push_back(line);
        }
        return out;
    };
    return readUntil([&](const std::vector<std::string>& all) {
        auto seen = filtered(all);
        return seen.size() >= expected.size() && std::equal(expected.rbegin(), expected.rend(), seen.rbegin());
    });
}

std::pair<int, int> XEventReader::pointer() const {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(impl_->display, DefaultRootWindow(impl_->display), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

void XEventReader::warpPointer(int x, int y) {
    XWarpPointer(impl_->display, None, DefaultRootWindow(impl_->display), 0, 0, 0, 0, x, y);
    XSync(impl_->display, False);
}

bool XEventReader::canGrabPointer() {
    const int result = XGrabPointer(impl_->display, impl_->window, False, ButtonPressMask, GrabModeAsync,
                                    GrabModeAsync, None, None, CurrentTime);
    if (result == GrabSuccess) XUngrabPointer(impl_->display, CurrentTime);
    XSync(impl_->display, False);
    return result == GrabSuccess;
}

bool XEventReader::grabPointer() {
    const int result = XGrabPointer(impl_->display, impl_->window, False, ButtonPressMask, GrabModeAsync,
                                    GrabModeAsync, None, None, CurrentTime);
    XSync(impl_->display, False);
    return result == GrabSuccess;
}

void XEventReader::ungrabPointer() {
    XUngrabPointer(impl_->display, CurrentTime);
    XSync(impl_->display, False);
}

}  // namespace orbilane::testing
