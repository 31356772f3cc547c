#include "UI/DeviceMenu.h"

#include "Services/RunCommandMenuSource.h"
#include "UI/MenuText.h"
#include "UI/RunCommandQMenu.h"
#include "UI/ServiceActionMenuItem.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace orbilane {

DeviceMenu::DeviceMenu(std::shared_ptr<Device> device, QWidget* parent)
    : QMenu(parent), device_(std::move(device)) {
    setTitle(menuSafeText(device_->name()));
    std::vector<ServiceAction> actions;
    if (device_->pairingStatus() == PairingStatus::Paired && device_->delegate()) {
        actions = device_->delegate()->serviceActions(device_);
    }
    // Groups in the order they first appear, each keeping its actions' order.
    std::vector<std::pair<std::string, std::vector<ServiceAction>>> groups;
    for (auto& action : actions) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == action.group; });
        if (group == groups.end()) group = groups.insert(groups.end(), {action.group, {}});
        group->second.push_back(std::move(action));
    }
    for (const auto& [name, members] : groups) {
        for (const auto& action : members) {
            if (action.service && action.service->id() == runCommandServiceId) {
                addRunCommandMenu(action);
            } else {
                addAction(new ServiceActionMenuItem(action, this));
            }
        }
        addSeparator();
    }
}

void DeviceMenu::addRunCommandMenu(const ServiceAction& action) {
    const auto offered = action.service->actions(device_);
    const bool hasRunAction = std::any_of(offered.begin(), offered.end(), [](const ServiceAction& a) {
        return a.id == RunCommandMenuSource::runCommandActionId;
    });
    auto source = std::dynamic_pointer_cast<RunCommandMenuSource>(action.service);
    if (!hasRunAction || !source) {
        addAction(new ServiceActionMenuItem(action, this));
        return;
    }
    auto* commands = makeDeviceCommandQMenu(source, device_->id(), this);
    QAction* item = addAction(menuSafeText(action.title));
    item->setMenu(commands);
}

}  // namespace orbilane
