#include "UI/Views/HoverButton.h"

#include <QEnterEvent>

namespace orbilane {

HoverButton::HoverButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setAttribute(Qt::WA_Hover);
}

void HoverButton::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    if (mouseEnteredHandler) mouseEnteredHandler(event, this);
}

void HoverButton::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    if (mouseExitedHandler) mouseExitedHandler(event, this);
}

}  // namespace orbilane
