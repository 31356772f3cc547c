#pragma once
// How the run-command editor reads and stores our own command list. The run-command service
// implements it (storing also sends the list to the set-up devices); StoredRunCommands only
// stores, for windows that should send nothing.

#include "Core/Configuration/Configuration.h"
#include "Core/Configuration/RunCommand.h"

#include <memory>
#include <optional>
#include <vector>

namespace orbilane {

class RunCommandsWindowControllerDelegate {
public:
    virtual ~RunCommandsWindowControllerDelegate() = default;
    virtual std::optional<std::vector<RunCommand>> getLocalCommands() = 0;
    virtual void saveLocalCommands(const std::vector<RunCommand>& commands) = 0;
};

class StoredRunCommands final : public RunCommandsWindowControllerDelegate {
public:
    explicit StoredRunCommands(std::shared_ptr<Configuration> configuration)
        : configuration_(std::move(configuration)) {}
    std::optional<std::vector<RunCommand>> getLocalCommands() override { return configuration_->runCommands(); }
    void saveLocalCommands(const std::vector<RunCommand>& commands) override {
        configuration_->setRunCommands(commands);
    }

private:
    const std::shared_ptr<Configuration> configuration_;
};

}  // namespace orbilane
