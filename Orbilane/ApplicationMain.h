#pragma once
// The life of the application inside a QApplication that the caller made: the main queue on
// Qt's loop, creation, the single-instance check (the running copy asked to come forward, the
// alert, then out), launch, the event loop, and termination on Quit, SIGTERM or SIGINT. Shared
// by the tray program and its test host.

#include "Orbilane/App.h"

#include <functional>

namespace orbilane {

struct ApplicationHooks {
    // After creation and the instance check, before launch (the test host sets its events).
    std::function<void(App&)> beforeLaunch;
    // Once launched, before the event loop runs.
    std::function<void(App&)> afterLaunch;
};

// The exit status: 0 after a quit or a termination signal, and when another instance runs;
// 1 when the single-instance lock could not be taken.
int runApplication(App::Environment environment, const ApplicationHooks& hooks);

}  // namespace orbilane
