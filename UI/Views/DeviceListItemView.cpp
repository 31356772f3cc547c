#include "UI/Views/DeviceListItemView.h"

#include "UI/Controllers/DeviceInfoWindowController.h"
#include "UI/Controllers/DevicesListViewModel.h"
#include "UI/Views/DeviceTypeImages.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/PeerLine.h"
#include "UI/Views/Style.h"
#include "UI/Views/Symbols.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace orbilane {

DeviceListItemView::DeviceListItemView(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    image_ = new QLabel(this);
    image_->setFixedSize(32, 32);
    image_->setGraphicsEffect(new QGraphicsOpacityEffect(image_));
    row->addWidget(image_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    text_ = new ElidedLabel(this);
    text_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    QFont medium = font();
    medium.setWeight(QFont::Medium);
    text_->setFont(medium);
    texts->addWidget(text_);
    info_ = style::plainLabel(QString(), this);
    info_->setFont(style::font(style::TextStyle::caption));
    style::setTextColor(info_, style::secondaryText(palette()));
    texts->addWidget(info_);
    row->addLayout(texts, 1);
    infoButton_ = new QToolButton(this);
    infoButton_->setObjectName(QStringLiteral("infoButton"));
    infoButton_->setAutoRaise(true);
    infoButton_->setToolTip(tr("Info"));
    infoButton_->setFixedSize(24, 24);
    infoButton_->setIcon(QIcon(symbolPixmap(Symbol::infoCircle, 16, style::secondaryText(palette()), devicePixelRatioF())));
    row->addWidget(infoButton_);
    action_ = new QPushButton(this);
    action_->setObjectName(QStringLiteral("actionButton"));
    row->addWidget(action_);
    connect(action_, &QPushButton::clicked, this, &DeviceListItemView::actionButtonAction);
    connect(infoButton_, &QToolButton::clicked, this, &DeviceListItemView::showDeviceInfo);
    updateInfo();
}

void DeviceListItemView::setDevice(std::shared_ptr<Device> device) {
    device_ = std::move(device);
    updateInfo();
}

void DeviceListItemView::setDefaultTextString(const QString& text) {
    defaultText_ = text;
    updateInfo();
}

void DeviceListItemView::setDefaultInfoString(const QString& text) {
    defaultInfo_ = text;
    updateInfo();
}

void DeviceListItemView::setDefaultImage(const QIcon& image) {
    defaultImage_ = image;
    updateInfo();
}

void DeviceListItemView::updateInfo() {
    const auto opacity = [](QWidget* widget, double value) {
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect())) effect->setOpacity(value);
    };
    if (!device_) {
        text_->setText(defaultText_);
        info_->setText(defaultInfo_);
        action_->hide();
        infoButton_->hide();
        image_->setPixmap(defaultImage_.isNull() ? QPixmap() : defaultImage_.pixmap(32, 32));
        opacity(image_, 0.4);
        return;
    }
    const bool reachable = device_->isReachable();
    text_->setText(peerLine(device_->name()));
    style::setTextColor(text_, style::withAlpha(palette().color(QPalette::WindowText), reachable ? 1.0 : 0.5));
    const QString type = device_->type() == DeviceType::Unknown ? QString() : deviceTypeName(device_->type());
    const QString status = reachable ? tr("reachable") : tr("unreachable");
    info_->setText(type.isEmpty() ? status : type + QStringLiteral(" - ") + status);
    style::setTextColor(info_, style::withAlpha(style::secondaryText(palette()), reachable ? 0.8 : 0.4));
    const auto pairing = device_->pairingStatus();
    action_->setText(pairing == PairingStatus::Paired ? tr("Unpair") : tr("Pair"));
    action_->setEnabled(pairing == PairingStatus::Unpaired || pairing == PairingStatus::Paired);
    action_->show();
    const QIcon icon = deviceTypeIcon(device_->type());
    image_->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(32, 32));
    opacity(image_, reachable ? 0.8 : 0.4);
    infoButton_->show();
}

void DeviceListItemView::actionButtonAction() {
    if (!device_) return;
    switch (device_->pairingStatus()) {
        case PairingStatus::Unpaired: pairDevice(device_); break;
        case PairingStatus::Paired: unpairDevice(device_); break;
        case PairingStatus::Requested:
        case PairingStatus::RequestedByPeer: break;
    }
    updateInfo();
}

void DeviceListItemView::showDeviceInfo() {
    // Shown over the row's window; a row in no window shows nothing.
    if (!device_ || window() == this) return;
    if (infoWindow_) infoWindow_->close();
    infoWindow_ = new DeviceInfoWindowController(device_, window());
    infoWindow_->setAttribute(Qt::WA_DeleteOnClose);
    infoWindow_->setWindowModality(Qt::WindowModal);
    infoWindow_->open();
}

}  // namespace orbilane
