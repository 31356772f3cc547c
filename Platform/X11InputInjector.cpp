#include "Platform/X11InputInjector.h"

#include "Platform/Log.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace orbilane {

namespace {

// Xlib's default handler ends the process on any protocol error; a refused mapping change
// must not take the program down.
int logXError(Display* display, XErrorEvent* event) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    Logger::general().error("X error: {} (request {}.{})", text, int(event->request_code), int(event->minor_code));
    return 0;
}

unsigned buttonNumber(MouseButton button) {
    switch (button) {
        case MouseButton::left: return 1;
        case MouseButton::middle: return 2;
        case MouseButton::right: return 3;
    }
    return 1;
}

}  // namespace

void logXErrorsInsteadOfExiting() {
    static std::once_flag once;
    std::call_once(once, [] { XSetErrorHandler(logXError); });
}

bool isWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

struct X11InputInjector::Impl {
    std::string displayName;
    Display* display = nullptr;
    bool opened = false;
    bool hasXTest = false;
    // Keycodes without symbols, lent to keysyms missing from the keymap; most recent last.
    std::vector<KeyCode> spare;
    std::list<std::pair<Keysym, KeyCode>> lent;
    double moveRemainderX = 0, moveRemainderY = 0;
    double scrollRemainderX = 0, scrollRemainderY = 0;

    ~Impl() {
        if (!display) return;
        const KeySym none[1] = {NoSymbol};
        for (auto& [keysym, keycode] : lent) XChangeKeyboardMapping(display, keycode, 1, const_cast<KeySym*>(none), 1);
        XSync(display, False);
        XCloseDisplay(display);
    }

    Display* open() {
        if (opened) return hasXTest ? display : nullptr;
        opened = true;
        logXErrorsInsteadOfExiting();
        display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
        if (!display) {
            Logger::general().notice("Cannot open the X display; no synthetic input");
            return nullptr;
        }
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        hasXTest = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
        if (!hasXTest) {
            Logger::general().notice("The X server has no XTest extension; no synthetic input");
            return nullptr;
        }
        findSpareKeycodes();
        return display;
    }

    void findSpareKeycodes() {
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(display, &minCode, &maxCode);
        KeySym* map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (!map) return;
        for (int code = maxCode; code >= minCode && spare.size() < 16; --code) {
            bool empty = true;
            for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
            if (empty) spare.push_back(KeyCode(code));
        }
        XFree(map);
    }

    // The keycode that types the keysym and whether Shift must be held for it.
    std::optional<std::pair<KeyCode, bool>> keycodeFor(Keysym keysym) {
        for (auto it = lent.begin(); it != lent.end(); ++it) {
            if (it->first != keysym) continue;
            lent.splice(lent.end(), lent, it);
            return std::pair{it->second, false};
        }
        if (KeyCode code = XKeysymToKeycode(display, keysym)) {
            if (XkbKeycodeToKeysym(display, code, 0, 0) == keysym) return std::pair{code, false};
            if (XkbKeycodeToKeysym(display, code, 0, 1) == keysym) return std::pair{code, true};
        }
        return lend(keysym);
    }

    std::optional<std::pair<KeyCode, bool>> lend(Keysym keysym) {
        KeyCode code = 0;
        if (lent.size() < spare.size()) {
            code = spare[lent.size()];
        } else if (!lent.empty()) {
            code = lent.front().second;
            lent.pop_front();
        } else {
            Logger::general().notice("No spare keycode for keysym {:#x}; not typed", keysym);
            return std::nullopt;
        }
        KeySym both[2] = {keysym, keysym};
        XChangeKeyboardMapping(display, code, 2, both, 1);
        XSync(display, False);
        lent.emplace_back(keysym, code);
        return std::pair{code, false};
    }

    void key(KeyCode code, bool down) { XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime); }

    void modifiers(const KeyModifiers& held, bool down) {
        const std::pair<bool, Keysym> keys[] = {{held.shift, keysyms::shiftL},
                                                {held.ctrl, keysyms::controlL},
                                                {held.alt, keysyms::altL}};
        for (auto& [on, keysym] : keys) {
            if (!on) continue;
            if (KeyCode code = XKeysymToKeycode(display, keysym)) key(code, down);
        }
    }

    void tap(Keysym keysym, const KeyModifiers& held) {
        auto found = keycodeFor(keysym);
        if (!found) return;
        const bool addShift = found->second && !held.shift;
        const KeyCode shift = addShift ? XKeysymToKeycode(display, keysyms::shiftL) : 0;
        modifiers(held, true);
        if (shift) key(shift, true);
        key(found->first, true);
        key(found->first, false);
        if (shift) key(shift, false);
        modifiers(held, false);
    }

    void button(unsigned number, bool down, unsigned long delayMs = 0) {
        XTestFakeButtonEvent(display, number, down ? True : False, delayMs);
    }

    // Whole notches of an axis; the rest stays for the next scroll.
    static int takeNotches(double& remainder, double amount) {
        remainder += amount;
        double notches = std::trunc(remainder / wheelStep);
        remainder -= notches * wheelStep;
        if (std::abs(notches) > maxNotchesPerScroll) {
            notches = std::copysign(double(maxNotchesPerScroll), notches);
            remainder = 0;
        }
        return int(notches);
    }
};

X11InputInjector::X11InputInjector(std::string displayName) : impl_(std::make_unique<Impl>()) {
    impl_->displayName = std::move(displayName);
}

X11InputInjector::~X11InputInjector() = default;

bool X11InputInjector::isAvailable() { return !isWaylandSession() && impl_->open(); }

void X11InputInjector::tapKey(Keysym keysym, KeyModifiers modifiers) {
    if (!impl_->open()) return;
    impl_->tap(keysym, modifiers);
    XFlush(impl_->display);
}

void X11InputInjector::typeText(const std::u32string& text, KeyModifiers modifiers) {
    if (!impl_->open()) return;
    std::size_t skipped = 0;
    for (char32_t codePoint : text) {
        if (auto keysym = keysymForCodePoint(codePoint)) {
            impl_->tap(*keysym, modifiers);
        } else {
            ++skipped;
        }
    }
    if (skipped) Logger::services().notice("{} control characters typed nothing", skipped);
    XFlush(impl_->display);
}

void X11InputInjector::movePointer(double dx, double dy) {
    Display* display = impl_->open();
    if (!display) return;
    Window root = 0, child = 0;
    int x = 0, y = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &winX, &winY, &mask)) return;
    // Fractions add up over moves instead of being lost at each one.
    impl_->moveRemainderX += dx;
    impl_->moveRemainderY += dy;
    const double stepX = std::trunc(impl_->moveRemainderX), stepY = std::trunc(impl_->moveRemainderY);
    impl_->moveRemainderX -= stepX;
    impl_->moveRemainderY -= stepY;
    int screen = 0;
    for (int i = 0; i < ScreenCount(display); ++i) {
        if (RootWindow(display, i) == root) screen = i;
    }
    XTestFakeMotionEvent(display, screen, x + int(stepX), y + int(stepY), CurrentTime);
    XFlush(display);
}

void X11InputInjector::movePointerTo(int x, int y) {
    Display* display = impl_->open();
    if (!display) return;
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XFlush(display);
}

void X11InputInjector::scroll(double dx, double dy) {
    if (!impl_->open()) return;
    const int vertical = Impl::takeNotches(impl_->scrollRemainderY, dy);
    const int horizontal = Impl::takeNotches(impl_->scrollRemainderX, dx);
    // Buttons 4 and 5 turn the wheel up and down, 6 and 7 left and right.
    for (int i = 0; i < std::abs(vertical); ++i) {
        impl_->button(vertical > 0 ? 4 : 5, true);
        impl_->button(vertical > 0 ? 4 : 5, false);
    }
    for (int i = 0; i < std::abs(horizontal); ++i) {
        impl_->button(horizontal > 0 ? 6 : 7, true);
        impl_->button(horizontal > 0 ? 6 : 7, false);
    }
    XFlush(impl_->display);
}

void X11InputInjector::click(MouseButton button) {
    if (!impl_->open()) return;
    // The server waits 10 ms before the release; this thread does not.
    impl_->button(buttonNumber(button), true);
    impl_->button(buttonNumber(button), false, 10);
    XFlush(impl_->display);
}

void X11InputInjector::doubleClick() {
    if (!impl_->open()) return;
    impl_->button(1, true);
    impl_->button(1, false, 10);
    impl_->button(1, true, 50);
    impl_->button(1, false, 10);
    XFlush(impl_->display);
}

void X11InputInjector::press(MouseButton button) {
    if (!impl_->open()) return;
    impl_->button(buttonNumber(button), true);
    XFlush(impl_->display);
}

void X11InputInjector::release(MouseButton button) {
    if (!impl_->open()) return;
    impl_->button(buttonNumber(button), false);
    XFlush(impl_->display);
}

}  // namespace orbilane
