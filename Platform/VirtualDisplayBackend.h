#pragma once
// Where an extra monitor comes from: a backend makes a monitor from a descriptor, the monitor
// takes a list of modes, registers (gets a non-zero id), lists the modes it really offers and
// selects one. The monitor lives as long as its object: destroying it removes the monitor.
// What each answer means for the session (ladders, retries, logs) is decided above this, in
// the remote display's VirtualDisplay. The X11 backend is X11VirtualDisplayBackend; tests have
// a simulated one. Calls block; never on the main thread.

#include "Platform/ScreenRect.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

struct VirtualDisplayDescriptor {
    std::string name;
    int maxPixelsWide = 0;
    int maxPixelsHigh = 0;
    double widthMillimetres = 0;
    double heightMillimetres = 0;
    std::uint32_t vendorId = 0x3456;
    std::uint32_t productId = 0x1234;
    std::uint32_t serialNumber = 1;
};

struct VirtualDisplayMode {
    int pixelWidth = 0;
    int pixelHeight = 0;
    double refreshRate = 0;
    bool operator==(const VirtualDisplayMode&) const = default;
};

// A mode as the display lists it: its size in points and in pixels, and its rate (0: none).
struct DisplayModeInfo {
    int pointWidth = 0;
    int pointHeight = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    double refreshRate = 0;
    bool operator==(const DisplayModeInfo&) const = default;
};

class VirtualMonitor {
public:
    virtual ~VirtualMonitor() = default;
    // Offers the modes; false when the display refuses them.
    virtual bool applySettings(bool hiDPI, const std::vector<VirtualDisplayMode>& modes) = 0;
    // 0 while the display is not registered.
    virtual std::uint32_t displayId() = 0;
    // Every mode the display offers now; empty while it offers none yet.
    virtual std::vector<DisplayModeInfo> availableModes() = 0;
    virtual bool selectMode(const DisplayModeInfo& mode) = 0;
    virtual std::optional<DisplayModeInfo> currentMode() = 0;
    // The monitor's place on the screen; nothing once it is gone.
    virtual std::optional<ScreenRect> bounds() = 0;
    // False where the display server has one scale for the whole screen (X11): the modes are
    // then given in points, one pixel each.
    virtual bool hasPerMonitorScale() const { return true; }
    // The X error (or the like) that ended the monitor behind our back; empty while it lives.
    virtual std::string lostReason() = 0;
    // Why the pointer cannot reach every pixel of the monitor now, in words for the user; empty
    // when it can. (An X server keeps the pointer inside what its outputs show.)
    virtual std::string pointerUnreachableReason() { return {}; }
};

class VirtualDisplayBackend {
public:
    virtual ~VirtualDisplayBackend() = default;
    // Null when no monitor can be made here; `reason` then says why, for the user.
    virtual std::unique_ptr<VirtualMonitor> create(const VirtualDisplayDescriptor& descriptor, std::string& reason) = 0;
};

}  // namespace orbilane
