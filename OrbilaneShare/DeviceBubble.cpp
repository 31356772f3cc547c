#include "OrbilaneShare/DeviceBubble.h"

#include "UI/Views/Style.h"
#include "UI/Views/Symbols.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orbilane {

namespace {

constexpr double discRadius = 28.0;
constexpr double ringWidth = 2.5;
constexpr double breathingLow = 0.3;
constexpr int nameGap = 5;
constexpr int statusGap = 1;

QFont nameFont() { return style::font(style::TextStyle::caption2); }

QColor statusColor(DeviceTransferStatus status, const QPalette& palette) {
    switch (status) {
        case DeviceTransferStatus::sent: return style::green();
        case DeviceTransferStatus::failed: return style::red();
        default: return style::accent(palette);
    }
}

}  // namespace

DeviceBubble::DeviceBubble(QString name, QString type, DeviceTransferStatus status, std::shared_ptr<MainQueue> queue,
                           QWidget* parent)
    : QAbstractButton(parent),
      name_(std::move(name)),
      symbolName_(sfSymbolName(type.toStdString())),
      status_(status),
      queue_(std::move(queue)) {
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(name_);
    setEnabled(status_ == DeviceTransferStatus::idle || status_ == DeviceTransferStatus::failed);
    updateToolTip();
    setFixedSize(sizeHint());
}

DeviceBubble::~DeviceBubble() {
    if (frameCall_) frameCall_->cancel();
    if (flashCall_) flashCall_->cancel();
}

QSize DeviceBubble::sizeHint() const {
    const QFontMetrics metrics(nameFont());
    // The status line is always reserved, so that the grid does not move when it shows.
    return {nameWidth + 8, iconSize + nameGap + metrics.height() + statusGap + metrics.height()};
}

void DeviceBubble::setStatus(DeviceTransferStatus status) {
    if (status == status_) return;
    status_ = status;
    setEnabled(status_ == DeviceTransferStatus::idle || status_ == DeviceTransferStatus::failed);
    updateToolTip();
    switch (status_) {
        case DeviceTransferStatus::sent:
        case DeviceTransferStatus::failed: {
            stopBreathing();
            flash_ = true;
            flashShownAt_ = queue_->now();
            flashHiddenAt_.reset();
            // Hides the flash even when the status has changed again meanwhile.
            QPointer<DeviceBubble> self(this);
            flashCall_ = queue_->postAfter(flashDuration, [self] {
                if (!self || !self->flash_) return;
                self->flash_ = false;
                self->flashHiddenAt_ = self->queue_->now();
                self->animate();
            });
            break;
        }
        case DeviceTransferStatus::transferring:
            flash_ = false;
            flashShownAt_.reset();
            flashHiddenAt_.reset();
            startBreathing();
            break;
        case DeviceTransferStatus::idle:
            stopBreathing();
            flash_ = false;
            flashShownAt_.reset();
            flashHiddenAt_.reset();
            break;
    }
    animate();
}

void DeviceBubble::updateToolTip() {
    QString text = name_;
    switch (status_) {
        case DeviceTransferStatus::idle: break;
        case DeviceTransferStatus::transferring: text += QStringLiteral(" \u2014 Sending\u2026"); break;
        case DeviceTransferStatus::sent: text += QStringLiteral(" \u2014 Sent"); break;
        case DeviceTransferStatus::failed: text += QStringLiteral(" \u2014 Failed"); break;
    }
    setToolTip(style::plainToolTip(text));
}

void DeviceBubble::startBreathing() {
    breathing_ = true;
    breathingSince_ = queue_->now();
}

void DeviceBubble::stopBreathing() { breathing_ = false; }

bool DeviceBubble::animating() const {
    if (breathing_) return true;
    const auto now = queue_->now();
    if (flash_ && flashShownAt_ && now - *flashShownAt_ < flashFadeIn) return true;
    return !flash_ && flashHiddenAt_ && now - *flashHiddenAt_ < flashFadeOut;
}

void DeviceBubble::animate() {
    update();
    if (!animating()) {
        if (frameCall_) frameCall_->cancel();
        frameCall_.reset();
        return;
    }
    if (frameCall_ && frameCall_->isPending()) return;
    QPointer<DeviceBubble> self(this);
    frameCall_ = queue_->postAfter(frameStep, [self] {
        if (!self) return;
        self->frameCall_.reset();
        self->animate();
    });
}

double DeviceBubble::flashOpacity() const {
    if (status_ != DeviceTransferStatus::sent && status_ != DeviceTransferStatus::failed) return 0.0;
    const auto now = queue_->now();
    using Seconds = std::chrono::duration<double>;
    if (flash_ && flashShownAt_) {
        return std::min(1.0, Seconds(now - *flashShownAt_) / Seconds(flashFadeIn));
    }
    if (!flash_ && flashHiddenAt_) {
        return std::max(0.0, 1.0 - Seconds(now - *flashHiddenAt_) / Seconds(flashFadeOut));
    }
    return 0.0;
}

double DeviceBubble::ringOpacity() const {
    if (!breathing_ || status_ != DeviceTransferStatus::transferring) return 1.0;
    // From full to 0.3 in one second and back in the next.
    const double seconds = std::chrono::duration<double>(queue_->now() - breathingSince_).count();
    const double wave = (1.0 + std::cos(seconds * std::numbers::pi)) / 2.0;
    return breathingLow + (1.0 - breathingLow) * wave;
}

bool DeviceBubble::discTinted() const {
    return hovering_ && (status_ == DeviceTransferStatus::idle || status_ == DeviceTransferStatus::failed);
}

QString DeviceBubble::statusText() const {
    switch (status_) {
        case DeviceTransferStatus::idle: return {};
        case DeviceTransferStatus::transferring: return tr("Sending\u2026");
        case DeviceTransferStatus::sent: return tr("Sent");
        case DeviceTransferStatus::failed: return tr("Failed");
    }
    return {};
}

QString DeviceBubble::displayedName() const {
    QString oneLine = name_;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return QFontMetrics(nameFont()).elidedText(oneLine, Qt::ElideRight, nameWidth);
}

void DeviceBubble::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void DeviceBubble::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void DeviceBubble::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A bubble that takes no click is not greyed: its ring and flash say why.
    QPalette colors = palette();
    colors.setCurrentColorGroup(QPalette::Active);
    const QPointF centre(width() / 2.0, iconSize / 2.0);

    const QColor disc = discTinted() ? style::withAlpha(style::accent(colors), 0.15) : colors.color(QPalette::Base);
    painter.setPen(QPen(colors.color(QPalette::Mid), 0.5));
    painter.setBrush(disc);
    painter.drawEllipse(centre, discRadius, discRadius);

    if (status_ != DeviceTransferStatus::idle) {
        QColor ring = statusColor(status_, colors);
        ring.setAlphaF(static_cast<float>(ringOpacity()));
        painter.setPen(QPen(ring, ringWidth));
        painter.setBrush(Qt::NoBrush);
        const double radius = iconSize / 2.0 - ringWidth / 2.0;
        painter.drawEllipse(centre, radius, radius);
    }

    const qreal ratio = devicePixelRatioF();
    const int symbolSize = 28;
    const QPixmap symbol = symbolPixmap(symbolNamed(symbolName_), symbolSize, colors.color(QPalette::WindowText), ratio);
    painter.drawPixmap(QPointF(centre.x() - symbolSize / 2.0, centre.y() - symbolSize / 2.0), symbol);

    if (const double flash = flashOpacity(); flash > 0) {
        const bool sent = status_ == DeviceTransferStatus::sent;
        painter.save();
        painter.setOpacity(flash);
        painter.setPen(Qt::NoPen);
        painter.setBrush(style::withAlpha(sent ? style::green() : style::red(), 0.85));
        painter.drawEllipse(centre, discRadius, discRadius);
        const int markSize = 26;
        const QPixmap mark = symbolPixmap(sent ? Symbol::checkmark : Symbol::xmark, markSize, Qt::white, ratio);
        painter.drawPixmap(QPointF(centre.x() - markSize / 2.0, centre.y() - markSize / 2.0), mark);
        painter.restore();
    }

    if (hasFocus()) {
        painter.setPen(QPen(style::accent(colors), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, discRadius + 1, discRadius + 1);
    }

    painter.setFont(nameFont());
    painter.setPen(colors.color(QPalette::WindowText));
    const int lineHeight = QFontMetrics(nameFont()).height();
    const QRect nameRect(0, iconSize + nameGap, width(), lineHeight);
    painter.drawText(nameRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, displayedName());
    // The result stays readable under the name once the flash has gone.
    if (const QString status = statusText(); !status.isEmpty()) {
        painter.setPen(status_ == DeviceTransferStatus::transferring ? style::secondaryText(colors)
                                                                     : statusColor(status_, colors));
        const QRect statusRect(0, nameRect.bottom() + 1 + statusGap, width(), lineHeight);
        painter.drawText(statusRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, status);
    }
}

}  // namespace orbilane
