#include "UI/Views/DefaultButton.h"

#include <QPushButton>
#include <QWidget>

namespace orbilane {

QPushButton* defaultButtonOf(QWidget* window) {
    if (!window) return nullptr;
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (button->isDefault() && button->isEnabled() && button->isVisibleTo(window) && button->window() == window) {
            return button;
        }
    }
    return nullptr;
}

}  // namespace orbilane
