#pragma once
// A process launcher that starts nothing: it records each command line it was asked to run and
// answers with a made-up pid, or refuses while `refuseWith` is set.

#include "Platform/ProcessLauncher.h"

#include <optional>
#include <string>
#include <vector>

namespace orbilane::testing {

class RecordingProcessLauncher final : public ProcessLauncher {
public:
    Result<pid_t, ProcessLaunchError> launchShellCommand(const std::string& commandLine) override {
        if (refuseWith) return unexpected(*refuseWith);
        launched.push_back(commandLine);
        return static_cast<pid_t>(1000 + launched.size());
    }

    std::vector<std::string> launched;
    std::optional<ProcessLaunchError> refuseWith;
};

}  // namespace orbilane::testing
