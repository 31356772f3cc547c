#include "SimulatedVirtualDisplayBackend.h"

namespace orbilane::testing {

namespace {

class SimulatedMonitor final : public VirtualMonitor {
public:
    explicit SimulatedMonitor(std::shared_ptr<SimulatedVirtualDisplayBackend::State> state) : state_(std::move(state)) {}
    ~SimulatedMonitor() override {
        state_->live = false;
        state_->removed = true;
    }

    bool applySettings(bool hiDPI, const std::vector<VirtualDisplayMode>& modes) override {
        state_->settings.push_back(modes);
        if (state_->refuseSettings > 0) {
            --state_->refuseSettings;
            return false;
        }
        state_->hiDPI = hiDPI;
        state_->live = true;
        return true;
    }
    std::uint32_t displayId() override { return state_->live && !state_->neverRegisters ? 7 : 0; }
    std::vector<DisplayModeInfo> availableModes() override {
        if (state_->modePolls++ < state_->pollsUntilModes || state_->settings.empty()) return {};
        const int k = state_->hiDPI ? 2 : 1;
        std::vector<DisplayModeInfo> modes = state_->extraModes;
        for (const auto& mode : state_->settings.back()) {
            modes.push_back({mode.pixelWidth / k, mode.pixelHeight / k, mode.pixelWidth, mode.pixelHeight, mode.refreshRate});
        }
        return modes;
    }
    bool selectMode(const DisplayModeInfo& mode) override {
        if (state_->refuseSelection) return false;
        state_->selected.push_back(mode);
        return true;
    }
    std::optional<DisplayModeInfo> currentMode() override {
        if (!state_->selected.empty()) return state_->selected.back();
        if (state_->settings.empty() || state_->settings.back().empty()) return std::nullopt;
        const auto& first = state_->settings.back().front();
        const int k = state_->hiDPI ? 2 : 1;
        return DisplayModeInfo{first.pixelWidth / k, first.pixelHeight / k, first.pixelWidth, first.pixelHeight, first.refreshRate};
    }
    std::optional<ScreenRect> bounds() override {
        if (!state_->live) return std::nullopt;
        auto mode = currentMode();
        if (!mode) return std::nullopt;
        return ScreenRect{1280, 0, mode->pixelWidth, mode->pixelHeight};
    }
    bool hasPerMonitorScale() const override { return state_->perMonitorScale; }
    std::string lostReason() override { return state_->lostReason; }

private:
    std::shared_ptr<SimulatedVirtualDisplayBackend::State> state_;
};

}  // namespace

std::unique_ptr<VirtualMonitor> SimulatedVirtualDisplayBackend::create(const VirtualDisplayDescriptor& descriptor,
                                                                       std::string& reason) {
    state->descriptors.push_back(descriptor);
    if (state->refuseCreate) {
        reason = "Could not create the virtual display. This needs an X11 session whose X server can grow its screen.";
        return nullptr;
    }
    state->removed = false;
    return std::make_unique<SimulatedMonitor>(state);
}

}  // namespace orbilane::testing
