#include "Platform/X11VirtualDisplayBackend.h"

#include "Platform/Log.h"
#include "Platform/X11InputInjector.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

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

// The mark left on an output this program set up: the dummy driver reports an output
// "connected" for good once it had a mode, so one we turned off again is known as spare by it,
// also to a later start of the program. It stays for the X server's life.
constexpr const char* setUpMark = "_ORBILANE_EXTRA_MONITOR";

bool hasProperty(Display* display, RROutput output, const char* name) {
    const Atom property = XInternAtom(display, name, True);
    if (property == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XRRGetOutputProperty(display, output, property, 0, 1, False, False, AnyPropertyType, &type,
                                            &format, &items, &after, &data);
    if (data) XFree(data);
    return status == Success && type != None && items + after > 0;
}

struct SpareOutput {
    RROutput output = 0;
    RRCrtc crtc = 0;
    std::string name;
};

// A free output with a free CRTC that can drive it: one not connected, or one we set up before
// (it comes first) that no monitor reports itself on (no EDID). An output with a CRTC is never
// taken.
std::optional<SpareOutput> findSpareOutput(Display* display, Window root, const std::set<RROutput>& setUpHere) {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) return std::nullopt;
    std::optional<SpareOutput> ours, fresh;
    for (int i = 0; i < resources->noutput && !ours; ++i) {
        const RROutput id = resources->outputs[i];
        XRROutputInfo* output = XRRGetOutputInfo(display, resources, id);
        if (!output) continue;
        const bool setUp = setUpHere.count(id) || hasProperty(display, id, setUpMark);
        const bool free = output->crtc == 0 &&
                          (output->connection != RR_Connected || (setUp && !hasProperty(display, id, "EDID")));
        auto& slot = setUp ? ours : fresh;
        for (int c = 0; free && c < output->ncrtc && !slot; ++c) {
            XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtcs[c]);
            if (crtc && crtc->mode == None && crtc->noutput == 0) {
                slot = SpareOutput{id, output->crtcs[c], std::string(output->name, output->nameLen)};
            }
            if (crtc) XRRFreeCrtcInfo(crtc);
        }
        XRRFreeOutputInfo(output);
    }
    XRRFreeScreenResources(resources);
    return ours ? ours : fresh;
}

// What the outputs show now: the areas of the CRTCs that have a mode.
std::vector<ScreenRect> shownAreas(Display* display, Window root) {
    std::vector<ScreenRect> areas;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) return areas;
    for (int i = 0; i < resources->ncrtc; ++i) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
        if (!crtc) continue;
        if (crtc->mode != None && crtc->noutput > 0) {
            areas.push_back({crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)});
        }
        XRRFreeCrtcInfo(crtc);
    }
    XRRFreeScreenResources(resources);
    return areas;
}

}  // namespace

// The outputs this backend set up, known even where the server would not keep the mark.
struct X11VirtualDisplayBackend::SetUpOutputs {
    std::mutex mutex;
    std::set<RROutput> ids;

    std::set<RROutput> list() {
        std::lock_guard lock(mutex);
        return ids;
    }
    void add(RROutput id) {
        std::lock_guard lock(mutex);
        ids.insert(id);
    }
};

namespace {

class X11VirtualMonitor final : public VirtualMonitor {
public:
    X11VirtualMonitor(Display* display, std::string name, const VirtualDisplayDescriptor& descriptor,
                      std::shared_ptr<X11VirtualDisplayBackend::SetUpOutputs> setUp)
        : display_(display), name_(std::move(name)), descriptor_(descriptor), setUp_(std::move(setUp)) {
        root_ = DefaultRootWindow(display_);
        const int screen = DefaultScreen(display_);
        oldWidth_ = DisplayWidth(display_, screen);
        oldHeight_ = DisplayHeight(display_, screen);
        oldWidthMm_ = DisplayWidthMM(display_, screen);
        oldHeightMm_ = DisplayHeightMM(display_, screen);
        nameAtom_ = XInternAtom(display_, name_.c_str(), False);
    }

    ~X11VirtualMonitor() override {
        std::lock_guard lock(mutex_);
        if (added_) {
            ErrorTrap trap(display_);
            XRRDeleteMonitor(display_, root_, nameAtom_);
            if (output_) turnOffOutput();
            XRRSetScreenSize(display_, root_, oldWidth_, oldHeight_, oldWidthMm_, oldHeightMm_);
            auto error = trap.finish();
            if (!error.empty()) log().error("Could not remove the virtual display: {}", error);
        }
        XCloseDisplay(display_);
    }

    bool applySettings(bool, const std::vector<VirtualDisplayMode>& modes) override {
        std::lock_guard lock(mutex_);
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
        const ScreenRect area{oldWidth_, 0, width, height};
        if (auto spare = findSpareOutput(display_, root_, setUp_->list())) {
            if (showOnOutput(*spare, area, newWidth, newHeight, modes.front().refreshRate)) return true;
        } else {
            log().notice("The X server has no spare output: the virtual display is a monitor strip that no output "
                         "shows, and the pointer cannot go there");
        }
        ErrorTrap trap(display_);
        growScreen(newWidth, newHeight);
        setMonitor(area, 0);
        auto error = trap.finish();
        added_ = true;
        if (!error.empty()) {
            log().error("RandR refused the virtual display: {}", error);
            lost_ = error;
            return false;
        }
        return true;
    }

    std::uint32_t displayId() override {
        std::lock_guard lock(mutex_);
        return currentBounds() ? static_cast<std::uint32_t>(nameAtom_) : 0;
    }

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
        std::lock_guard lock(mutex_);
        return currentBounds();
    }

    std::string pointerUnreachableReason() override {
        std::lock_guard lock(mutex_);
        auto rect = currentBounds();
        if (!rect || coveredBy(*rect, shownAreas(display_, root_))) return {};
        return X11VirtualDisplayBackend::noOutputShowsIt;
    }

    bool hasPerMonitorScale() const override { return false; }
    std::string lostReason() override {
        std::lock_guard lock(mutex_);
        return lost_;
    }

private:
    struct Output {
        SpareOutput spare;
        RRMode mode = 0;
    };

    void growScreen(int width, int height) {
        // The screen's millimetres grow with it, at its present density.
        const int mmWidth = oldWidth_ > 0 ? static_cast<int>(double(oldWidthMm_) * width / oldWidth_) : 0;
        const int mmHeight = oldHeight_ > 0 ? static_cast<int>(double(oldHeightMm_) * height / oldHeight_) : 0;
        XRRSetScreenSize(display_, root_, width, height, std::max(mmWidth, 1), std::max(mmHeight, 1));
    }

    // The named monitor over `area`, made of `output` when there is one.
    void setMonitor(const ScreenRect& area, RROutput output) {
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, output ? 1 : 0);
        monitor->name = nameAtom_;
        monitor->primary = False;
        monitor->automatic = False;
        monitor->x = area.x;
        monitor->y = area.y;
        monitor->width = area.width;
        monitor->height = area.height;
        monitor->mwidth = millimetres(descriptor_.widthMillimetres);
        monitor->mheight = millimetres(descriptor_.heightMillimetres);
        if (output) {
            monitor->outputs[0] = output;
            monitor->noutput = 1;
        }
        XRRSetMonitor(display_, root_, monitor);
        XRRFreeMonitors(monitor);
        monitorArea_ = area;
    }

    // Gives the spare output a mode of the display's size and shows `area` on it. False (and
    // nothing left behind) when the server refuses.
    bool showOnOutput(const SpareOutput& spare, const ScreenRect& area, int screenWidth, int screenHeight, double rate) {
        // Timings of the reduced-blanking kind, so that a driver that drives real hardware
        // takes them too; the dummy and virtual outputs care only for the size.
        const double hz = rate >= 1 ? rate : 60.0;
        // The server refuses a second mode of the same name: each output's has its own.
        const std::string modeName =
            fmt::format("{}x{}_{} Orbilane {}", area.width, area.height, std::lround(hz), spare.name);
        XRRModeInfo info{};
        info.width = static_cast<unsigned>(area.width);
        info.height = static_cast<unsigned>(area.height);
        info.hSyncStart = info.width + 48;
        info.hSyncEnd = info.width + 80;
        info.hTotal = info.width + 160;
        info.vSyncStart = info.height + 3;
        info.vSyncEnd = info.height + 9;
        info.vTotal = info.height + 35;
        info.dotClock = static_cast<unsigned long>(double(info.hTotal) * info.vTotal * hz);
        info.modeFlags = RR_HSyncPositive | RR_VSyncNegative;
        info.name = const_cast<char*>(modeName.c_str());
        info.nameLength = static_cast<unsigned>(modeName.size());

        // Each trap holds the error handler until it goes: one at a time.
        Output output{spare, 0};
        std::string error;
        setUp_->add(spare.output);
        {
            ErrorTrap trap(display_);
            const long mark = 1;
            XRRChangeOutputProperty(display_, spare.output, XInternAtom(display_, setUpMark, False), XA_INTEGER, 32,
                                    PropModeReplace, reinterpret_cast<const unsigned char*>(&mark), 1);
            if (auto refused = trap.finish(); !refused.empty()) {
                log().info("The output {} keeps no mark ({}); a later start will not reuse it", spare.name, refused);
            }
        }
        {
            ErrorTrap trap(display_);
            output.mode = XRRCreateMode(display_, root_, &info);
            error = trap.finish();
        }
        if (error.empty()) {
            ErrorTrap trap(display_);
            XRRAddOutputMode(display_, spare.output, output.mode);
            growScreen(screenWidth, screenHeight);
            XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
            Status status = resources ? XRRSetCrtcConfig(display_, resources, spare.crtc, CurrentTime, area.x, area.y,
                                                         output.mode, RR_Rotate_0, &output.spare.output, 1)
                                      : Status(RRSetConfigFailed);
            if (resources) XRRFreeScreenResources(resources);
            error = trap.finish();
            if (error.empty() && status != RRSetConfigSuccess) error = "the CRTC refused the mode";
        }
        if (error.empty()) {
            ErrorTrap trap(display_);
            setMonitor(area, spare.output);
            error = trap.finish();
        }
        output_ = output;
        added_ = true;
        if (!error.empty()) {
            log().error("The spare output {} could not show the virtual display ({}); making a monitor strip instead",
                        spare.name, error);
            {
                ErrorTrap undo(display_);
                XRRDeleteMonitor(display_, root_, nameAtom_);
                turnOffOutput();
                XRRSetScreenSize(display_, root_, oldWidth_, oldHeight_, oldWidthMm_, oldHeightMm_);
                undo.finish();
            }
            output_.reset();
            added_ = false;
            return false;
        }
        log().info("The virtual display is shown by the spare output {} at {}x{}+{}+{}", spare.name, area.width,
                   area.height, area.x, area.y);
        return true;
    }

    // Takes the mode off the output and lets the CRTC go (inside an error trap).
    void turnOffOutput() {
        if (!output_) return;
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
        if (resources) {
            XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, resources, output_->spare.crtc);
            const bool ours = crtc && crtc->noutput == 1 && crtc->outputs[0] == output_->spare.output;
            if (crtc) XRRFreeCrtcInfo(crtc);
            if (ours) XRRSetCrtcConfig(display_, resources, output_->spare.crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
            XRRFreeScreenResources(resources);
        }
        if (output_->mode) {
            XRRDeleteOutputMode(display_, output_->spare.output, output_->mode);
            XRRDestroyMode(display_, output_->mode);
        }
    }

    // Under mutex_.
    std::optional<ScreenRect> currentBounds() {
        std::optional<ScreenRect> found = output_ ? outputArea() : monitorArea();
        if (!found && added_ && lost_.empty()) lost_ = output_ ? "the output was turned off" : "the monitor was removed";
        return found;
    }

    std::optional<ScreenRect> monitorArea() {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, False, &count);
        std::optional<ScreenRect> found;
        for (int i = 0; i < count; ++i) {
            if (monitors[i].name == nameAtom_) found = ScreenRect{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
        }
        if (monitors) XRRFreeMonitors(monitors);
        return found;
    }

    // Where the output's CRTC shows the screen; the named monitor follows it when the output is
    // moved (a monitor given by a client keeps the place it was given).
    std::optional<ScreenRect> outputArea() {
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
        if (!resources) return std::nullopt;
        std::optional<ScreenRect> found;
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, resources, output_->spare.crtc);
        if (crtc && crtc->mode != None && std::find(crtc->outputs, crtc->outputs + crtc->noutput, output_->spare.output) != crtc->outputs + crtc->noutput) {
            found = ScreenRect{crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
        }
        if (crtc) XRRFreeCrtcInfo(crtc);
        XRRFreeScreenResources(resources);
        if (found && found != monitorArea_) {
            ErrorTrap trap(display_);
            setMonitor(*found, output_->spare.output);
            trap.finish();
        }
        return found;
    }

    std::mutex mutex_;
    Display* display_;
    std::string name_;
    VirtualDisplayDescriptor descriptor_;
    std::shared_ptr<X11VirtualDisplayBackend::SetUpOutputs> setUp_;
    Window root_ = 0;
    Atom nameAtom_ = 0;
    int oldWidth_ = 0, oldHeight_ = 0, oldWidthMm_ = 0, oldHeightMm_ = 0;
    bool added_ = false;
    std::optional<Output> output_;
    std::optional<ScreenRect> monitorArea_;
    std::string lost_;
};

}  // namespace

X11VirtualDisplayBackend::X11VirtualDisplayBackend(std::string displayName)
    : displayName_(std::move(displayName)), setUp_(std::make_shared<SetUpOutputs>()) {}

X11VirtualDisplayBackend::~X11VirtualDisplayBackend() = default;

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
    return std::make_unique<X11VirtualMonitor>(display, descriptor.name, descriptor, setUp_);
}

}  // namespace orbilane
