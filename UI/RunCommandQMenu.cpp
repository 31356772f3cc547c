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

}  // namespace orbilane
