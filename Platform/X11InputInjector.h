#pragma once
// Synthetic input on an X11 display through XTest. Keys missing from the keymap are typed
// through spare keycodes, mapped on demand and restored when the injector goes. Main thread.
// Xlib stays inside the .cpp: its macros clash with Qt's names.

#include "Platform/InputInjector.h"

#include <memory>
#include <string>

namespace orbilane {

// True in a Wayland session, where an X server (if any) is only XWayland for legacy clients:
// input synthesised there reaches none of the native windows.
bool isWaylandSession();

// Has Xlib log protocol errors instead of ending the process, its default. Once per process;
// the input backends call it before they open a display.
void logXErrorsInsteadOfExiting();

class X11InputInjector final : public InputInjector {
public:
    // A wheel notch: this much scroll from a phone turns the wheel by one step.
    static constexpr double wheelStep = 10.0;
    // More notches than this in one scroll are dropped, so that no packet stalls the desktop.
    static constexpr int maxNotchesPerScroll = 100;

    // An empty name: $DISPLAY. The display opens at the first call.
    explicit X11InputInjector(std::string displayName = {});
    ~X11InputInjector() override;
    X11InputInjector(const X11InputInjector&) = delete;
    X11InputInjector& operator=(const X11InputInjector&) = delete;

    bool isAvailable() override;
    void tapKey(Keysym keysym, KeyModifiers modifiers) override;
    void typeText(const std::u32string& text, KeyModifiers modifiers) override;
    void movePointer(double dx, double dy) override;
    void movePointerTo(int x, int y) override;
    void scroll(double dx, double dy) override;
    void click(MouseButton button) override;
    void doubleClick() override;
    void press(MouseButton button) override;
    void release(MouseButton button) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orbilane
