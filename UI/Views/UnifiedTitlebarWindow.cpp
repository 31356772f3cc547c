#include "UI/Views/UnifiedTitlebarWindow.h"

#include <QEvent>
#include <QLabel>

namespace orbilane {

UnifiedTitlebarWindow::UnifiedTitlebarWindow(QWidget* parent) : QWidget(parent, Qt::Window) {}

void UnifiedTitlebarWindow::setTitleLabel(QLabel* label) {
    titleLabel_ = label;
    if (titleLabel_) titleLabel_->setTextFormat(Qt::PlainText);
    updateTitleLabel();
}

void UnifiedTitlebarWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowTitleChange) updateTitleLabel();
}

void UnifiedTitlebarWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateTitleLabel();
}

void UnifiedTitlebarWindow::updateTitleLabel() {
    if (titleLabel_) titleLabel_->setText(windowTitle());
}

}  // namespace orbilane
