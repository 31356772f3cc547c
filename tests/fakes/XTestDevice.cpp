#include "XTestDevice.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace orbilane::testing {

namespace {
Display* d(void* display) { return static_cast<Display*>(display); }
}  // namespace

XTestDevice::XTestDevice(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XTestDevice::~XTestDevice() {
    if (display_) XCloseDisplay(d(display_));
}

void XTestDevice::key(std::uint32_t keysym) {
    keyDown(keysym, true);
    keyDown(keysym, false);
}

void XTestDevice::keyDown(std::uint32_t keysym, bool down) {
    XTestFakeKeyEvent(d(display_), XKeysymToKeycode(d(display_), keysym), down ? True : False, CurrentTime);
    XSync(d(display_), False);
}

void XTestDevice::button(unsigned number) {
    buttonDown(number, true);
    buttonDown(number, false);
}

void XTestDevice::buttonDown(unsigned number, bool down) {
    XTestFakeButtonEvent(d(display_), number, down ? True : False, CurrentTime);
    XSync(d(display_), False);
}

void XTestDevice::move(int dx, int dy) {
    XTestFakeRelativeMotionEvent(d(display_), dx, dy, CurrentTime);
    XSync(d(display_), False);
}

void XTestDevice::moveTo(int x, int y) {
    XTestFakeMotionEvent(d(display_), -1, x, y, CurrentTime);
    XSync(d(display_), False);
}

}  // namespace orbilane::testing
