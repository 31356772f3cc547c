#pragma once
// A display server in memory for the virtual display: it records the descriptor and the modes
// it is offered, refuses settings, registers late or never, lists its modes only after some
// polls and refuses the selection, each on command. Its monitor is a rectangle right of a
// 1280-wide main screen; `removed` goes true when the monitor object goes.

#include "Platform/VirtualDisplayBackend.h"

#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

class SimulatedVirtualDisplayBackend final : public VirtualDisplayBackend {
public:
    struct State {
        // Refuse the first this-many settings.
        int refuseSettings = 0;
        bool refuseCreate = false;
        bool neverRegisters = false;
        // availableModes() is empty for this many calls.
        int pollsUntilModes = 0;
        bool refuseSelection = false;
        bool perMonitorScale = true;
        // Extra modes listed before the applied ones (to test the choice among candidates).
        std::vector<DisplayModeInfo> extraModes;

        std::vector<VirtualDisplayDescriptor> descriptors;
        std::vector<std::vector<VirtualDisplayMode>> settings;
        std::vector<DisplayModeInfo> selected;
        int modePolls = 0;
        bool live = false;
        bool removed = false;
        bool hiDPI = false;
        std::string lostReason;
    };

    std::shared_ptr<State> state = std::make_shared<State>();

    std::unique_ptr<VirtualMonitor> create(const VirtualDisplayDescriptor& descriptor, std::string& reason) override;
};

}  // namespace orbilane::testing
