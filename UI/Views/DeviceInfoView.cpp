#include "UI/Views/DeviceInfoView.h"

#include "Core/Configuration/CertificateUtils.h"
#include "Core/Link/Connection.h"
#include "UI/Views/DeviceTypeImages.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/PeerLine.h"
#include "UI/Views/Style.h"
#include "UI/Views/Symbols.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orbilane {

std::optional<QString> remoteFingerprint(const Device& device) {
    auto certificate = device.peerCertificate();
    if (!certificate) return std::nullopt;
    return QString::fromStdString(CertificateUtils::sha256FormattedDigestString(*certificate));
}

std::optional<QString> localFingerprint(const Device& device) {
    auto identity = device.hostCertificate();
    if (!identity) return std::nullopt;
    return QString::fromStdString(CertificateUtils::sha256FormattedDigestString(identity->certificate));
}

DeviceInfoView::DeviceInfoView(std::shared_ptr<Device> device, QWidget* parent)
    : QDialog(parent), device_(std::move(device)) {
    setWindowTitle(tr("Device Information"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header());
    layout->addWidget(style::divider(this));

    auto* sections = new QVBoxLayout;
    sections->setContentsMargins(20, 20, 20, 20);
    sections->setSpacing(24);
    auto section = [&](const QString& title) {
        auto* column = new QVBoxLayout;
        column->setSpacing(12);
        auto* head = new QHBoxLayout;
        auto* titleLabel = style::plainLabel(title.toUpper(), this);
        titleLabel->setFont(style::font(style::TextStyle::caption));
        style::setTextColor(titleLabel, style::secondaryText(palette()));
        head->addWidget(titleLabel);
        head->addWidget(style::divider(this), 1);
        column->addLayout(head);
        sections->addLayout(column);
        return column;
    };
    auto* general = section(QStringLiteral("General"));
    addInfoRow(general, QStringLiteral("Device ID"), peerLine(device_->id()), true);
    if (device_->isReachable() && !device_->connections().empty()) {
        addInfoRow(general, QStringLiteral("Protocol Version"),
                   QString::number(device_->connections().front()->peerProtocolVersion()), false);
    }
    auto* certificates = section(QStringLiteral("Certificate Fingerprints"));
    const QString none = QStringLiteral("Not available");
    addInfoRow(certificates, QStringLiteral("Remote - SHA256"), remoteFingerprint(*device_).value_or(none), true);
    addInfoRow(certificates, QStringLiteral("Local - SHA256"), localFingerprint(*device_).value_or(none), true);
    layout->addLayout(sections);
    layout->addWidget(style::divider(this));

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 20, 20, 20);
    buttons->addStretch(1);
    auto* done = new QPushButton(tr("Done"), this);
    done->setObjectName(QStringLiteral("doneButton"));
    done->setDefault(true);
    style::applyButtonStyle(done, style::ButtonStyle::prominent);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(done);
    layout->addLayout(buttons);

    setFixedWidth(sheetWidth);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

QWidget* DeviceInfoView::header() {
    auto* box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(20, 20, 20, 16);
    row->setSpacing(12);
    auto* symbol = new QLabel(box);
    symbol->setObjectName(QStringLiteral("typeSymbol"));
    symbol->setFixedSize(40, 40);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(symbolPixmap(deviceTypeSymbol(device_->type()), 32, palette().color(QPalette::WindowText),
                                   devicePixelRatioF()));
    row->addWidget(symbol);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new ElidedLabel(box);
    name->setObjectName(QStringLiteral("deviceName"));
    QFont headline = font();
    headline.setWeight(QFont::DemiBold);
    name->setFont(headline);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    name->setText(peerLine(device_->name()));
    texts->addWidget(name);
    auto* status = new QHBoxLayout;
    status->setSpacing(4);
    const QColor secondary = style::secondaryText(palette());
    for (const auto& [text, color] :
         {std::pair{deviceTypeName(device_->type()), secondary}, std::pair{QStringLiteral("•"), secondary},
          std::pair{device_->isReachable() ? tr("reachable") : tr("unreachable"),
                    device_->isReachable() ? style::green() : secondary}}) {
        auto* word = style::plainLabel(text, box);
        word->setFont(style::font(style::TextStyle::subheadline));
        style::setTextColor(word, color);
        status->addWidget(word);
    }
    status->addStretch(1);
    texts->addLayout(status);
    row->addLayout(texts, 1);
    return box;
}

void DeviceInfoView::addInfoRow(QVBoxLayout* section, const QString& label, const QString& value, bool monospaced) {
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* caption = style::plainLabel(label, this);
    caption->setFont(style::font(style::TextStyle::caption));
    style::setTextColor(caption, style::secondaryText(palette()));
    column->addWidget(caption);
    auto* text = style::plainLabel(value, this);
    text->setObjectName(label);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setFont(monospaced ? style::monospaced(12, QFont::Normal) : style::font(style::TextStyle::caption));
    column->addWidget(text);
    section->addLayout(column);
}

QLabel* DeviceInfoView::valueLabel(const QString& rowLabel) const { return findChild<QLabel*>(rowLabel); }

}  // namespace orbilane
