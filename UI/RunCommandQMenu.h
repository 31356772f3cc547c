#pragma once
// A run-command menu model shown as a QMenu: one item per model item with its title (as menu-safe
// plain text) and enabled state; choosing an item that has an action hands it to `choose`.

#include "Core/Devices/Service.h"
#include "Services/RunCommandMenu.h"
#include "Services/RunCommandMenuSource.h"

#include <QMenu>

#include <functional>
#include <memory>
#include <string>

namespace orbilane {

QMenu* makeRunCommandQMenu(const RunCommandMenu& model, std::function<void(const RunCommandMenuItem&)> choose,
                           QWidget* parent = nullptr);

// The device's command menu as its source has it now; choosing an item asks the device to run
// that command.
QMenu* makeDeviceCommandQMenu(const std::shared_ptr<RunCommandMenuSource>& source, const std::string& deviceId,
                              QWidget* parent = nullptr);

// The run-command service behind an action that stands for a device's command menu ("Run
// Command"); null for every other action.
std::shared_ptr<RunCommandMenuSource> commandMenuSource(const ServiceAction& action);

}  // namespace orbilane
