#include "Platform/X11InputCapture.h"

#include "Platform/Log.h"
#include "Platform/X11InputInjector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace orbilane {

namespace {

Display* openDisplay(const std::string& name) { return XOpenDisplay(name.empty() ? nullptr : name.c_str()); }

bool hasXInput2(Display* display, int* opcode) {
    int event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", opcode, &event, &error)) return false;
    // Announcing 2.2 is what makes the server send raw events while a grab is held.
    int major = 2, minor = 2;
    return XIQueryVersion(display, &major, &minor) == Success;
}

KeyModifiers modifiersOf(unsigned state) {
    KeyModifiers held;
    held.shift = state & ShiftMask;
    held.ctrl = state & ControlMask;
    held.alt = state & Mod1Mask;
    held.super = state & Mod4Mask;
    return held;
}

unsigned stateOf(const KeyModifiers& held) {
    return (held.shift ? ShiftMask : 0) | (held.ctrl ? ControlMask : 0) | (held.alt ? Mod1Mask : 0) |
           (held.super ? Mod4Mask : 0);
}

}  // namespace

struct X11InputCapture::Session {
    std::shared_ptr<MainQueue> queue;
    std::function<void(const CapturedEvent&)> handler;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::thread thread;
    int wake[2] = {-1, -1};

    ~Session() {
        alive->store(false);
        if (wake[1] >= 0) {
            const char byte = 1;
            (void)!write(wake[1], &byte, 1);
        }
        if (thread.joinable()) thread.join();
        for (int fd : wake) {
            if (fd >= 0) close(fd);
        }
    }

    void deliver(const CapturedEvent& event) {
        queue->post([handler = handler, alive = alive, event] {
            if (alive->load()) handler(event);
        });
    }

    // The reader thread: takes the input, reports, gives everything back when told to stop.
    void run(const std::string& displayName, std::promise<Start> started) {
        // Two connections: the server gives a client's own grab no raw events, so the raw
        // watch must be another client.
        logXErrorsInsteadOfExiting();
        Display* display = openDisplay(displayName);
        Display* watcher = openDisplay(displayName);
        int opcode = 0;
        if (!display || !watcher || !hasXInput2(watcher, &opcode)) {
            if (display) XCloseDisplay(display);
            if (watcher) XCloseDisplay(watcher);
            started.set_value(Start::failed);
            return;
        }
        const Window root = DefaultRootWindow(display);
        const int screen = DefaultScreen(display);
        const int centreX = DisplayWidth(display, screen) / 2, centreY = DisplayHeight(display, screen) / 2;

        Window ignoredWindow = 0;
        int originalX = 0, originalY = 0, ignored = 0;
        unsigned ignoredMask = 0;
        XQueryPointer(display, root, &ignoredWindow, &ignoredWindow, &originalX, &originalY, &ignored, &ignored,
                      &ignoredMask);

        const bool pointerGrabbed =
            XGrabPointer(display, root, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                         GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
        const bool keyboardGrabbed =
            pointerGrabbed && XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
        const bool grabbed = pointerGrabbed && keyboardGrabbed;
        if (!grabbed) {
            if (pointerGrabbed) XUngrabPointer(display, CurrentTime);
        } else {
            XFixesHideCursor(display, root);
            XWarpPointer(display, None, root, 0, 0, 0, 0, centreX, centreY);
        }

        unsigned char maskBits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask mask{XIAllMasterDevices, sizeof maskBits, maskBits};
        for (int type : {XI_RawMotion, XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease}) {
            XISetMask(maskBits, type);
        }
        XISelectEvents(watcher, DefaultRootWindow(watcher), &mask, 1);
        XSync(watcher, False);
        XSync(display, False);
        started.set_value(grabbed ? Start::grabbed : Start::watchingOnly);

        KeyModifiers rawHeld;  // the raw path's own view of the modifiers
        bool running = true;
        while (running) {
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == KeyPress || event.type == KeyRelease) {
                    deliver(keyEvent(display, event.xkey, event.type == KeyPress, Source::grab));
                } else if (event.type == ButtonPress || event.type == ButtonRelease) {
                    if (auto translated = buttonEvent(event.xbutton.button, event.type == ButtonPress, Source::grab,
                                                   modifiersOf(event.xbutton.state))) {
                        deliver(*translated);
                    }
                }
            }
            bool moved = false;
            while (XPending(watcher)) {
                XEvent event;
                XNextEvent(watcher, &event);
                if (event.type == GenericEvent && event.xcookie.extension == opcode &&
                    XGetEventData(watcher, &event.xcookie)) {
                    rawEvent(watcher, *static_cast<XIRawEvent*>(event.xcookie.data), event.xcookie.evtype, rawHeld);
                    moved = moved || event.xcookie.evtype == XI_RawMotion;
                    XFreeEventData(watcher, &event.xcookie);
                }
            }
            if (grabbed && moved) XWarpPointer(display, None, root, 0, 0, 0, 0, centreX, centreY);
            XFlush(display);
            pollfd fds[3] = {{ConnectionNumber(display), POLLIN, 0}, {ConnectionNumber(watcher), POLLIN, 0},
                             {wake[0], POLLIN, 0}};
            // Xlib may have read events off a socket inside another call (a keymap fetch for a
            // key): a short timeout picks those up even when the socket stays quiet.
            if (poll(fds, 3, 50) < 0 && errno != EINTR) break;
            if (fds[2].revents) running = false;
            if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP)) running = false;
        }

        XCloseDisplay(watcher);
        if (grabbed) {
            XUngrabKeyboard(display, CurrentTime);
            XUngrabPointer(display, CurrentTime);
            XWarpPointer(display, None, root, 0, 0, 0, 0, originalX, originalY);
            XFixesShowCursor(display, root);
        }
        XSync(display, False);
        XCloseDisplay(display);
    }

    using Source = CapturedEvent::Source;

    static CapturedEvent keyEvent(Display*, XKeyEvent key, bool down, Source source) {
        CapturedEvent event;
        event.kind = down ? CapturedEvent::Kind::keyDown : CapturedEvent::Kind::keyUp;
        event.source = source;
        event.modifiers = modifiersOf(key.state);
        KeySym keysym = NoSymbol;
        char text[64] = {};
        // The text as Shift makes it: Control would give control characters, Super nothing.
        key.state &= ~(ControlMask | Mod4Mask | Mod1Mask);
        const int length = XLookupString(&key, text, sizeof text - 1, &keysym, nullptr);
        event.keysym = static_cast<Keysym>(keysym);
        event.text = latin1ToUtf8(text, length, keysym);
        return event;
    }

    // XLookupString gives Latin-1; keysyms beyond it carry their code point.
    static std::string latin1ToUtf8(const char* text, int length, KeySym keysym) {
        std::string out;
        if ((keysym & 0xff000000) == 0x01000000) {
            appendUtf8(out, char32_t(keysym & 0x00ffffff));
            return out;
        }
        for (int i = 0; i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c == 0x7f) return {};  // control characters type no text
            appendUtf8(out, c);
        }
        return out;
    }

    static std::optional<CapturedEvent> buttonEvent(unsigned button, bool down, Source source,
                                                    KeyModifiers modifiers) {
        CapturedEvent event;
        event.source = source;
        event.modifiers = modifiers;
        if (button >= 4 && button <= 7) {
            if (!down) return std::nullopt;  // a wheel notch is one press
            event.kind = CapturedEvent::Kind::scroll;
            if (button == 4) event.dy = wheelStep;
            if (button == 5) event.dy = -wheelStep;
            if (button == 6) event.dx = wheelStep;
            if (button == 7) event.dx = -wheelStep;
            return event;
        }
        event.kind = down ? CapturedEvent::Kind::buttonDown : CapturedEvent::Kind::buttonUp;
        event.button = int(button);
        return event;
    }

    void rawEvent(Display* display, const XIRawEvent& raw, int type, KeyModifiers& held) {
        switch (type) {
            case XI_RawMotion: {
                CapturedEvent event;
                event.kind = CapturedEvent::Kind::motion;
                event.source = Source::raw;
                const double* values = raw.raw_values;
                for (int axis = 0; axis < raw.valuators.mask_len * 8 && axis < 2; ++axis) {
                    if (!XIMaskIsSet(raw.valuators.mask, axis)) continue;
                    (axis == 0 ? event.dx : event.dy) = *values++;
                }
                deliver(event);
                return;
            }
            case XI_RawKeyPress:
            case XI_RawKeyRelease: {
                const bool down = type == XI_RawKeyPress;
                XKeyEvent key{};
                key.type = down ? KeyPress : KeyRelease;
                key.display = display;
                key.keycode = unsigned(raw.detail);
                key.state = stateOf(held);
                auto event = keyEvent(display, key, down, Source::raw);
                trackModifier(event.keysym, down, held);
                deliver(event);
                return;
            }
            case XI_RawButtonPress:
            case XI_RawButtonRelease:
                if (auto event = buttonEvent(unsigned(raw.detail), type == XI_RawButtonPress, Source::raw, held)) {
                    deliver(*event);
                }
                return;
            default: return;
        }
    }

    static void trackModifier(Keysym keysym, bool down, KeyModifiers& held) {
        if (keysym == keysyms::shiftL || keysym == keysyms::shiftR) held.shift = down;
        if (keysym == keysyms::controlL || keysym == keysyms::controlR) held.ctrl = down;
        if (keysym == keysyms::altL || keysym == keysyms::altR || keysym == keysyms::metaL ||
            keysym == keysyms::metaR) {
            held.alt = down;
        }
        if (keysym == keysyms::superL || keysym == keysyms::superR) held.super = down;
    }
};

X11InputCapture::X11InputCapture(std::string displayName, std::shared_ptr<MainQueue> queue)
    : displayName_(std::move(displayName)), queue_(std::move(queue)) {}

X11InputCapture::~X11InputCapture() { stop(); }

bool X11InputCapture::isAvailable() {
    if (isWaylandSession()) return false;
    Display* display = openDisplay(displayName_);
    if (!display) return false;
    int opcode = 0;
    const bool available = hasXInput2(display, &opcode);
    XCloseDisplay(display);
    return available;
}

InputCapture::Start X11InputCapture::start(std::function<void(const CapturedEvent&)> handler) {
    stop();
    auto session = std::make_unique<Session>();
    session->queue = queue_ ? queue_ : MainQueue::main();
    session->handler = std::move(handler);
    if (pipe2(session->wake, O_CLOEXEC) != 0) return Start::failed;
    std::promise<Start> started;
    auto result = started.get_future();
    session->thread = std::thread([raw = session.get(), name = displayName_, promise = std::move(started)]() mutable {
        raw->run(name, std::move(promise));
    });
    const Start outcome = result.get();
    if (outcome == Start::failed) return outcome;
    session_ = std::move(session);
    return outcome;
}

void X11InputCapture::stop() { session_.reset(); }

}  // namespace orbilane
