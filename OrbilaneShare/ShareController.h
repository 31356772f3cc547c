#pragma once
// One run of the share program: fixes the devices to offer when it is made (only while the tray
// program's heartbeat is fresh), reads the shared items once on the first pick, hands them to
// the tray program for each picked device, shows the results it reports, and says how the run
// ends. docs/handoff.md is the exchange with the tray program.

#include "OrbilaneShare/ShareItems.h"
#include "OrbilaneShare/ShareViewModel.h"
#include "Platform/MainQueue.h"
#include "Platform/ObserverToken.h"
#include "Shared/ShareHandoffChannel.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class ShareController : public std::enable_shared_from_this<ShareController> {
public:
    using DeviceEntry = std::map<std::string, std::string>;

    // A heartbeat at least this old means the tray program is gone.
    static constexpr double heartbeatLifetime = 60.0;

    struct Timing {
        // While an earlier hand-off waits in the store, look again this often ...
        MainQueue::Duration slotRecheck = std::chrono::milliseconds(250);
        // ... for this long, then replace it.
        MainQueue::Duration slotPatience = std::chrono::seconds(10);
    };

    struct Environment {
        std::shared_ptr<MainQueue> queue;
        // Null without a session bus: the tray program cannot be reached, so no device is offered.
        std::shared_ptr<ShareHandoffChannel> channel;
        // Seconds since 1970.
        std::function<double()> now;
        ShareItemCollector collect;
        std::vector<ShareArgument> items;
        Timing timing;
    };

    static std::shared_ptr<ShareController> create(Environment environment);
    ~ShareController();

    // Set once, at creation.
    const std::vector<DeviceEntry>& validDeviceEntries() const { return entries_; }
    ShareViewModel& viewModel() { return viewModel_; }
    const ShareViewModel& viewModel() const { return viewModel_; }

    // The sheet opens: earlier results are cleared, and reports are listened for.
    void load();
    // A pick of the device at `index` (from its bubble); one that is not interactive, or made
    // while the items are being read, is ignored.
    void shareToDevice(std::ptrdiff_t index);
    // Applies the tray program's status table to the listed devices.
    void handleStatusUpdate();
    // The user closes the sheet: 0 once anything was handed off, else 1 (logged). Releases.
    int dismiss();
    // Stops listening and clears the status table; hand-offs still waiting are dropped. Once.
    void release();

private:
    explicit ShareController(Environment environment);

    void collectThenHandOff(std::ptrdiff_t index);
    void handOff(std::ptrdiff_t index);
    void writeWhenSlotFree(ShareHandoffRecord record, MainQueue::Clock::time_point deadline);

    Environment env_;
    std::vector<DeviceEntry> entries_;
    ShareViewModel viewModel_;
    ObserverToken statusToken_;
    std::vector<std::shared_ptr<ScheduledCall>> waiting_;
    bool released_ = false;
};

}  // namespace orbilane
