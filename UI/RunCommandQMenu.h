#pragma once
// A run-command menu model shown as a QMenu: one item per model item with its title (as menu-safe
// plain text) and enabled state; choosing an item that has an action hands it to `choose`.

#include "Services/RunCommandMenu.h"

#include <QMenu>

#include <functional>

namespace orbilane {

QMenu* makeRunCommandQMenu(const RunCommandMenu& model, std::function<void(const RunCommandMenuItem&)> choose,
                           QWidget* parent = nullptr);

}  // namespace orbilane
