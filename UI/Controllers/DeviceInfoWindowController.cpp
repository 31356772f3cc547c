#include "UI/Controllers/DeviceInfoWindowController.h"

#include "UI/Views/DeviceInfoView.h"
#include "UI/Views/DeviceTypeImages.h"
#include "UI/Views/PeerLine.h"
#include "UI/Views/Style.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orbilane {

DeviceInfoWindowController::DeviceInfoWindowController(std::shared_ptr<Device> device, QWidget* parent)
    : QDialog(parent), device_(std::move(device)) {
    setWindowTitle(tr("Device Information"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    image_ = new QLabel(this);
    image_->setFixedSize(48, 48);
    top->addWidget(image_);
    auto* names = new QVBoxLayout;
    name_ = style::plainLabel(QString(), this);
    name_->setFont(style::font(style::TextStyle::title3));
    names->addWidget(name_);
    status_ = style::plainLabel(QString(), this);
    style::setTextColor(status_, style::secondaryText(palette()));
    names->addWidget(status_);
    top->addLayout(names, 1);
    layout->addLayout(top);
    auto* form = new QFormLayout;
    const auto value = [this] {
        auto* label = style::plainLabel(QString(), this);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        return label;
    };
    id_ = value();
    local_ = value();
    local_->setFont(style::monospaced(12, QFont::Normal));
    remote_ = value();
    remote_->setFont(style::monospaced(12, QFont::Normal));
    form->addRow(tr("Device ID:"), id_);
    form->addRow(tr("Remote - SHA256:"), remote_);
    form->addRow(tr("Local - SHA256:"), local_);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("Done"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    setMinimumWidth(560);
    updateInfo();
}

void DeviceInfoWindowController::updateInfo() {
    const QString none = QStringLiteral("-");
    if (!device_) {
        image_->clear();
        for (auto* label : {name_, status_, id_, local_, remote_}) label->setText(none);
        return;
    }
    const QIcon icon = deviceTypeIcon(device_->type());
    if (icon.isNull()) {
        image_->clear();
    } else {
        image_->setPixmap(icon.pixmap(48, 48));
    }
    name_->setText(peerLine(device_->name()));
    const QString reachability = device_->isReachable() ? tr("Reachable") : tr("Unreachable");
    status_->setText(device_->type() == DeviceType::Unknown
                         ? reachability
                         : deviceTypeName(device_->type()) + QStringLiteral(" - ") + reachability);
    id_->setText(peerLine(device_->id()));
    local_->setText(localFingerprint(*device_).value_or(none));
    remote_->setText(remoteFingerprint(*device_).value_or(none));
}

}  // namespace orbilane
