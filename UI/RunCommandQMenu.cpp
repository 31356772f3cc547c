#include "UI/RunCommandQMenu.h"

#include "UI/MenuText.h"

#include <QAction>

namespace orbilane {

QMenu* makeRunCommandQMenu(const RunCommandMenu& model, std::function<void(const RunCommandMenuItem&)> choose,
                           QWidget* parent) {
    auto* menu = new QMenu(menuSafeText(model.title), parent);
    for (const auto& item : model.items) {
        QAction* action = menu->addAction(menuSafeText(item.title));
        action->setEnabled(item.enabled);
        if (!item.hasAction() || !choose) continue;
        QObject::connect(action, &QAction::triggered, menu, [choose, item] { choose(item); });
    }
    return menu;
}

QMenu* makeDeviceCommandQMenu(const std::shared_ptr<RunCommandMenuSource>& source, const std::string& deviceId,
                              QWidget* parent) {
    return makeRunCommandQMenu(
        source->commandMenu(deviceId),
        [source](const RunCommandMenuItem& item) { source->runRemoteCommand(item.deviceId, item.key); }, parent);
}

std::shared_ptr<RunCommandMenuSource> commandMenuSource(const ServiceAction& action) {
    if (action.id != RunCommandMenuSource::runCommandActionId) return nullptr;
    return std::dynamic_pointer_cast<RunCommandMenuSource>(action.service);
}

}  // namespace orbilane
