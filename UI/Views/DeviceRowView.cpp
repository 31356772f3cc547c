#include "UI/Views/DeviceRowView.h"

#include "Core/Link/Connection.h"
#include "UI/Views/DeviceTypeImages.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/PeerLine.h"
#include "UI/Views/Style.h"
#include "UI/Views/Symbols.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace orbilane {

namespace {

// The type symbol in a circle; hovered, it darkens and shows an info mark, and a click on it
// opens the device information.
class IconBubble final : public QWidget {
public:
    IconBubble(Symbol symbol, bool reachable, std::function<void()> onTap, QWidget* parent)
        : QWidget(parent), symbol_(symbol), reachable_(reachable), onTap_(std::move(onTap)) {
        setObjectName(QStringLiteral("iconBubble"));
        setFixedSize(44, 44);
        setAttribute(Qt::WA_Hover);
    }

    bool hovered() const { return hovered_; }

protected:
    void enterEvent(QEnterEvent*) override { setHovered(true); }
    void leaveEvent(QEvent*) override { setHovered(false); }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && hovered_ && onTap_) onTap_();
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF circle(0.5, 0.5, width() - 1, height() - 1);
        p.setPen(Qt::NoPen);
        p.setBrush(hovered_ ? style::withAlpha(style::accent(palette()), 0.15) : palette().color(QPalette::Button));
        p.drawEllipse(circle);
        const QColor tint = reachable_ ? palette().color(QPalette::WindowText) : style::secondaryText(palette());
        p.setOpacity(reachable_ && !hovered_ ? 1.0 : 0.5);
        const int size = 24;
        p.drawPixmap((width() - size) / 2, (height() - size) / 2, symbolPixmap(symbol_, size, tint, devicePixelRatioF()));
        p.setOpacity(1.0);
        if (hovered_) {
            p.setBrush(QColor(0, 0, 0, 153));
            p.drawEllipse(circle);
            const int mark = 18;
            p.drawPixmap((width() - mark) / 2, (height() - mark) / 2,
                         symbolPixmap(Symbol::infoCircleFill, mark, Qt::white, devicePixelRatioF()));
        }
    }

private:
    void setHovered(bool hovered) {
        hovered_ = hovered;
        setToolTip(hovered ? QObject::tr("Show device info") : QString());
        update();
    }

    Symbol symbol_;
    bool reachable_;
    std::function<void()> onTap_;
    bool hovered_ = false;
};

QLabel* transportIcon(const QPixmap& pixmap, const QString& tip, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(pixmap);
    label->setToolTip(tip);
    return label;
}

}  // namespace

DeviceRowView::DeviceRowView(std::shared_ptr<Device> device, Actions actions, QWidget* parent)
    : QWidget(parent), device_(std::move(device)), actions_(std::move(actions)) {
    const bool reachable = device_->isReachable();
    const QColor secondary = style::secondaryText(palette());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(12);

    bubble_ = new IconBubble(deviceTypeSymbol(device_->type()), reachable, [this] {
        if (actions_.onInfoTap) actions_.onInfoTap();
    }, this);
    row->addWidget(bubble_);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    name_ = new ElidedLabel(this);
    name_->setObjectName(QStringLiteral("deviceName"));
    QFont nameFont = font();
    nameFont.setWeight(QFont::Medium);
    name_->setFont(nameFont);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    name_->setText(peerLine(device_->name()));
    style::setTextColor(name_, style::withAlpha(palette().color(QPalette::WindowText), reachable ? 1.0 : 0.5));
    texts->addWidget(name_);

    auto* status = new QHBoxLayout;
    status->setSpacing(4);
    const double statusAlpha = reachable ? 0.8 : 0.4;
    QFont small = style::font(style::TextStyle::caption2);
    auto word = [&](const QString& text, const QColor& color) {
        auto* label = style::plainLabel(text, this);
        label->setFont(small);
        style::setTextColor(label, style::withAlpha(color, statusAlpha));
        status->addWidget(label);
        statusWords_.push_back(label);
    };
    if (device_->type() != DeviceType::Unknown) {
        word(deviceTypeName(device_->type()), palette().color(QPalette::WindowText));
        word(QStringLiteral("•"), secondary);
    }
    word(reachable ? tr("reachable") : tr("unreachable"), reachable ? style::green() : secondary);
    if (reachable) {
        const auto kinds = device_->activeTransports();
        const QColor iconColor = style::withAlpha(secondary, statusAlpha);
        const qreal ratio = devicePixelRatioF();
        if (kinds.count(LinkTransportKind::lan)) {
            transportIcons_.push_back(transportIcon(symbolPixmap(Symbol::wifi, 10, iconColor, ratio),
                                                    tr("Connected over the network"), this));
        }
        if (kinds.count(LinkTransportKind::relay)) {
            transportIcons_.push_back(transportIcon(symbolPixmap(Symbol::globe, 10, iconColor, ratio),
                                                    tr("Connected through the internet relay"), this));
        }
        if (kinds.count(LinkTransportKind::bluetooth)) {
            transportIcons_.push_back(
                transportIcon(bluetoothIcon().pixmap(11, 11), tr("Connected over Bluetooth LE"), this));
        }
        for (auto* icon : transportIcons_) status->addWidget(icon);
    }
    status->addStretch(1);
    texts->addLayout(status);
    row->addLayout(texts, 1);

    pairButton_ = new QPushButton(this);
    pairButton_->setObjectName(QStringLiteral("pairButton"));
    switch (device_->pairingStatus()) {
        case PairingStatus::Unpaired:
            pairButton_->setText(tr("Pair"));
            style::applyButtonStyle(pairButton_, style::ButtonStyle::prominent);
            connect(pairButton_, &QPushButton::clicked, this, [this] {
                if (actions_.onPairTap) actions_.onPairTap();
            });
            break;
        case PairingStatus::Requested:
        case PairingStatus::RequestedByPeer:
            pairButton_->setText(tr("Pairing..."));
            pairButton_->setEnabled(false);
            break;
        case PairingStatus::Paired:
            pairButton_->setText(tr("Unpair"));
            connect(pairButton_, &QPushButton::clicked, this, [this] {
                if (actions_.onUnpairTap) actions_.onUnpairTap();
            });
            break;
    }
    row->addWidget(pairButton_);
}

QStringList DeviceRowView::statusWords() const {
    QStringList words;
    for (auto* label : statusWords_) words << label->text();
    return words;
}

QStringList DeviceRowView::transportTips() const {
    QStringList tips;
    for (auto* icon : transportIcons_) tips << icon->toolTip();
    return tips;
}

void DeviceRowView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && actions_.onInfoTap) actions_.onInfoTap();
}

}  // namespace orbilane
