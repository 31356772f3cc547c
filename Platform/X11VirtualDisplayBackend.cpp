#include "Platform/X11VirtualDisplayBackend.h"

#include "Platform/Log.h"
#include "Platform/X11InputInjector.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>

namespace orbilane {

namespace {

const Logger& log() { return Logger::services(); }

// Errors of our own requests, caught between XSync calls; other clients' errors are not ours.
struct ErrorTrap {
    static inline std::mutex mutex;
    static inline int lastError = 0;
    static inline std::string text;
    static inline XErrorHandler previous = nullptr;

    static int handler(Display* display, XErrorEvent* event) {
        lastError = event->error_code;
        char buffer[256] = {};
        XGetErrorText(display, event->error_code, buffer, sizeof buffer);
        text = buffer;
        return 0;
    }

    Display* display;
    std::unique_lock<std::mutex> lock;
    explicit ErrorTrap(Display* d) : display(d), lock(mutex) {
        XSync(display, False);
        lastError = 0;
        text.clear();
        previous = XSetErrorHandler(handler);
    }
    // The error of the requests since the trap was set, if any.
    std::string finish() {
        XSync(display, False);
        XSetErrorHandler(previous);
        return lastError ? (text.empty() ? "X error" : text) : std::string();
    }
};

int millimetres(double value) { return static_cast<int>(std::clamp(value, 0.0, 100000.0) + 0.5); }

class X11VirtualMonitor final : public VirtualMonitor {
public:
    X11VirtualMonitor(Display* display, std::string name, const VirtualDisplayDescriptor& descriptor)
        : display_(display), name_(std::move(name)), descriptor_(descriptor) {
        root_ = DefaultRootWindow(display_);
        const int screen = DefaultScreen(display_);
        oldWidth_ = DisplayWidth(display_, screen);
        oldHeight_ = DisplayHeight(display_, screen);
        oldWidthMm_ = DisplayWidthMM(display_, screen);
        oldHeightMm_ = DisplayHeightMM(display_, screen);
        nameAtom_ = XInternAtom(display_, name_.c_str(), False);
    }

    ~X11VirtualMonitor() override {
        if (added_) {
            ErrorTrap trap(display_);
            XRRDeleteMonitor(display_, root_, nameAtom_);
            XRRSetScreenSize(display_, root_, oldWidth_, oldHeight_, oldWidthMm_, oldHeightMm_);
            auto error = trap.finish();
            if (!error.empty()) log().error("Could not remove the virtual display: {}", error);
        }
        XCloseDisplay(display_);
    }

    bool applySettings(bool, const std::vector<VirtualDisplayMode>& modes) override {
        if (modes.empty() || added_) return !modes.empty();
        int minW = 0, minH = 0, maxW = 0, maxH = 0;
        XRRGetScreenSizeRange(display_, root_, &minW, &minH, &maxW, &maxH);
        const int width = modes.front().pixelWidth;
        const int height = modes.front().pixelHeight;
        const int newWidth = oldWidth_ + width;
        const int newHeight = std::max(oldHeight_, height);
        if (width < 1 || height < 1 || newWidth > maxW || newHeight > maxH) {
            log().error("The X screen cannot grow to {}x{} (largest {}x{})", newWidth, newHeight, maxW, maxH);
            lost_ = X11VirtualDisplayBackend::cannotGrow;
            return false;
        }
        ErrorTrap trap(display_);
        // The screen's millimetres grow with it, at its present density.
        const int mmWidth = oldWidth_ > 0 ? static_cast<int>(double(oldWidthMm_) * newWidth / oldWidth_) : 0;
        const int mmHeight = oldHeight_ > 0 ? static_cast<int>(double(oldHeightMm_) * newHeight / oldHeight_) : 0;
        XRRSetScreenSize(display_, root_, newWidth, newHeight, std::max(mmWidth, 1), std::max(mmHeight, 1));
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 0);
        monitor->name = nameAtom_;
        monitor->primary = False;
        monitor->automatic = False;
        monitor->x = oldWidth_;
        monitor->y = 0;
        monitor->width = width;
        monitor->height = height;
        monitor->mwidth = millimetres(descriptor_.widthMillimetres);
        monitor->mheight = millimetres(descriptor_.heightMillimetres);
        XRRSetMonitor(display_, root_, monitor);
        XRRFreeMonitors(monitor);
        auto error = trap.finish();
        added_ = true;
        if (!error.empty()) {
            log().error("RandR refused the virtual display: {}", error);
            lost_ = error;
            return false;
        }
        return true;
    }

    std::uint32_t displayId() override { return listed() ? static_cast<std::uint32_t>(nameAtom_) : 0; }

    std::vector<DisplayModeInfo> availableModes() override {
        auto rect = bounds();
        if (!rect) return {};
        return {{rect->width, rect->height, rect->width, rect->height, 0}};
    }
    bool selectMode(const DisplayModeInfo& mode) override {
        auto rect = bounds();
        return rect && rect->width == mode.pixelWidth && rect->height == mode.pixelHeight;
    }
    std::optional<DisplayModeInfo> currentMode() override {
        auto modes = availableModes();
        if (modes.empty()) return std::nullopt;
        return modes.front();
    }

    std::optional<ScreenRect> bounds() override {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, False, &count);
        std::optional<ScreenRect> found;
        for (int i = 0; i < count; ++i) {
            if (monitors[i].name == nameAtom_) found = ScreenRect{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
        }
        if (monitors) XRRFreeMonitors(monitors);
        if (!found && added_ && lost_.empty()) lost_ = "the monitor was removed";
        return found;
    }

    bool hasPerMonitorScale() const override { return false; }
    std::string lostReason() override { return lost_; }

private:
    bool listed() { return bounds().has_value(); }

    Display* display_;
    std::string name_;
    VirtualDisplayDescriptor descriptor_;
    Window root_ = 0;
    Atom nameAtom_ = 0;
    int oldWidth_ = 0, oldHeight_ = 0, oldWidthMm_ = 0, oldHeightMm_ = 0;
    bool added_ = false;
    std::string lost_;
};

}  // namespace

X11VirtualDisplayBackend::X11VirtualDisplayBackend(std::string displayName) : displayName_(std::move(displayName)) {}

std::unique_ptr<VirtualMonitor> X11VirtualDisplayBackend::create(const VirtualDisplayDescriptor& descriptor,
                                                                 std::string& reason) {
    if (isWaylandSession()) {
        reason = cannotGrow;
        log().error("No virtual display in a Wayland session");
        return nullptr;
    }
    logXErrorsInsteadOfExiting();
    Display* display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!display) {
        reason = cannotGrow;
        log().error("Cannot open the X display for the virtual display");
        return nullptr;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
        major < 1 || (major == 1 && minor < 5)) {
        reason = cannotGrow;
        log().error("The X server has no RandR 1.5 (has {}.{})", major, minor);
        XCloseDisplay(display);
        return nullptr;
    }
    return std::make_unique<X11VirtualMonitor>(display, descriptor.name, descriptor);
}

}  // namespace orbilane
