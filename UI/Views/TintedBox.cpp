#include "UI/Views/TintedBox.h"

#include <QPainter>

namespace orbilane {

TintedBox::TintedBox(QColor tint, qreal cornerRadius, QWidget* parent)
    : QWidget(parent), tint_(tint), cornerRadius_(cornerRadius) {}

void TintedBox::setTint(const QColor& tint) {
    if (tint_ == tint) return;
    tint_ = tint;
    update();
}

void TintedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint_);
    painter.drawRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
}

}  // namespace orbilane
