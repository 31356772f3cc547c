#pragma once
// The extra monitor a device serves as: made from a backend with the display's name, a
// physical size that gives a plausible density, a ladder of refresh rates up to the one asked
// for (with a fallback when the ladder is refused), and the wanted mode selected, retried for
// about a second while the new monitor registers. The monitor lives as long as this object.
// create() blocks (up to about a second); call it off the main thread.

#include "Platform/VirtualDisplayBackend.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

struct DisplaySize;

class VirtualDisplay {
public:
    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    static constexpr double millimetresPerPoint = 0.2116;
    static constexpr int modeSelectionAttempts = 10;

    // The refresh ladder for a requested rate, and the one tried when that is refused.
    static std::vector<double> refreshLadder(double rate);
    static std::vector<double> fallbackLadder(double rate);
    // The main size first, then each alternate not already listed.
    static std::vector<Size> sizesOffered(Size main, const std::vector<Size>& alternates);
    static VirtualDisplayDescriptor descriptorFor(const std::string& name, const std::vector<Size>& sizes, bool retina);
    // The best of `modes` for a point size: exactly that size, at least its pixels (2 pixels of
    // tolerance), the rate nearest `rate` (the first of equals).
    static std::optional<DisplayModeInfo> bestMode(const std::vector<DisplayModeInfo>& modes, Size points, bool hiDPI,
                                                   double rate);

    // Null when the monitor cannot be made; `reason` then holds the backend's text for the user.
    static std::unique_ptr<VirtualDisplay> create(VirtualDisplayBackend& backend, const std::string& name, Size points,
                                                  bool retina, const std::vector<Size>& alternates, double refreshRate,
                                                  std::string& reason, Sleep sleep = {});
    ~VirtualDisplay();

    std::uint32_t displayId() const { return displayId_; }
    int pointWidth() const { return points_.width; }
    int pointHeight() const { return points_.height; }
    double requestedRefreshRate() const { return requestedRate_; }
    // The pixel size the monitor has now; the capture and encoding size.
    Size backingPixelSize() const;
    // Where the monitor is on the screen; nothing once it is gone.
    std::optional<ScreenRect> bounds() const { return monitor_->bounds(); }
    std::string lostReason() const { return monitor_->lostReason(); }
    // Why the pointer cannot reach the whole monitor now; empty when it can.
    std::string pointerUnreachableReason() const { return monitor_->pointerUnreachableReason(); }
    // Logs what the monitor really became, with warnings where it falls short of the request.
    void logRealisedGeometry(double requestedScale) const;

private:
    VirtualDisplay() = default;
    std::unique_ptr<VirtualMonitor> monitor_;
    std::uint32_t displayId_ = 0;
    Size points_;
    double requestedRate_ = 0;
};

}  // namespace orbilane
