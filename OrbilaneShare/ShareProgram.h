#pragma once
// The share program put together: the controller over the hand-off store and signals, and the
// sheet over its view model. main() and the test host (tests/tools) run the same composition
// through runShareProgram.

#include "OrbilaneShare/ShareController.h"
#include "OrbilaneShare/ShareItems.h"
#include "OrbilaneShare/ShareSheetView.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"
#include "Shared/ShareSignals.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orbilane {

class ShareProgram {
public:
    struct Environment {
        std::vector<ShareArgument> items;
        std::shared_ptr<MainQueue> queue;
        // Null without a session bus: the tray program cannot be reached, so no device is offered.
        std::shared_ptr<ShareSignals> shareSignals;
        // The hand-off store; the shared suite in the config folder when null.
        std::shared_ptr<UserDefaults> store;
        // Seconds since 1970; the system clock when empty.
        std::function<double()> now;
        // Reads the items; a thread of the program's own when empty.
        ShareItemCollector collect;
    };

    explicit ShareProgram(Environment environment);
    // Releases the controller (the status table is cleared) and waits for a reading thread.
    ~ShareProgram();
    ShareProgram(const ShareProgram&) = delete;
    ShareProgram& operator=(const ShareProgram&) = delete;

    ShareController& controller() { return *controller_; }
    ShareSheetView& sheet() { return *sheet_; }

    // Loads the controller and shows the sheet.
    void start();
    // Ends the run as dismissing the sheet does (also for SIGTERM and SIGINT); once.
    void finish();
    // Runs once, with the exit status, when the run ends.
    std::function<void(int)> onFinished;
    std::optional<int> exitStatus() const { return exitStatus_; }

private:
    class ThreadCollector;

    std::shared_ptr<ThreadCollector> threads_;
    std::shared_ptr<ShareController> controller_;
    std::unique_ptr<ShareSheetView> sheet_;
    std::optional<int> exitStatus_;
};

struct ShareProgramHooks {
    // Once the sheet shows, before the event loop runs.
    std::function<void(ShareProgram&)> started;
    // After the run ended, with its exit status.
    std::function<void(int)> finished;
};

// The run inside a QApplication that the caller made: the main queue on Qt's loop, the session
// bus (none: no devices, logged), the sheet, and the end on dismissal, SIGTERM or SIGINT.
// Returns the exit status: 0 once something was handed off, 1 when cancelled.
int runShareProgram(std::vector<ShareArgument> items, const ShareProgramHooks& hooks = {});

}  // namespace orbilane
