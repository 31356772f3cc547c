#include "UI/ControlCenter/ControlPanel.h"

#include "Core/Devices/Device.h"
#include "UI/ControlCenter/Components.h"
#include "UI/ControlCenter/ControlCenterPresenter.h"
#include "UI/ControlCenter/Palette.h"
#include "UI/Views/PeerLine.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRadialGradient>
#include <QVBoxLayout>

namespace orbilane::control_center {

bool isCapturing(const ControlCenterViewModel& model, const std::shared_ptr<Device>& device) {
    if (!device) return false;
    for (const auto& action : model.actions(device)) {
        if (!action.service || idSuffix(action.service->id()) != "mactoremoteinput") continue;
        if (QString::fromStdString(action.title).contains(QLatin1String("stop"), Qt::CaseInsensitive)) return true;
    }
    return false;
}

namespace {

constexpr int glowRadius = 6;
constexpr int dotDiameter = 10;

// The status dot, green with a soft glow while capturing, faint without.
class GlowDot : public QWidget {
public:
    explicit GlowDot(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("statusDot"));
        setFixedSize(dotDiameter + 2 * glowRadius, dotDiameter + 2 * glowRadius);
    }
    void setOn(bool on) {
        on_ = on;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const QPointF centre = QRectF(rect()).center();
        if (on_) {
            QRadialGradient glow(centre, dotDiameter / 2.0 + glowRadius);
            glow.setColorAt(0, palette::alpha(palette::green(), 0.5));
            glow.setColorAt(dotDiameter / 2.0 / (dotDiameter / 2.0 + glowRadius), palette::alpha(palette::green(), 0.5));
            glow.setColorAt(1, palette::alpha(palette::green(), 0));
            painter.setBrush(glow);
            painter.drawEllipse(centre, dotDiameter / 2.0 + glowRadius, dotDiameter / 2.0 + glowRadius);
        }
        painter.setBrush(on_ ? palette::green() : palette::textFaint());
        painter.drawEllipse(centre, dotDiameter / 2.0, dotDiameter / 2.0);
    }

private:
    bool on_ = false;
};

}  // namespace

// ---- KeyCap

KeyCap::KeyCap(const QString& label, QWidget* parent) : QWidget(parent), label_(label) {
    setObjectName(QStringLiteral("keyCap"));
    setFont(palette::mono(10.5, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize KeyCap::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(label_) + 18, metrics.height() + 10};
}

void KeyCap::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255, 26), 1));
    painter.setBrush(QColor(255, 255, 255, 15));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    painter.setPen(palette::textSecondary());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, label_);
}

// ---- ControlPanelView

ControlPanelView::ControlPanelView(std::shared_ptr<Device> device, ControlCenterViewModel& model, QWidget* parent)
    : QWidget(parent), device_(std::move(device)), model_(model) {
    setObjectName(QStringLiteral("controlPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Closing leaves the capture running: only the panel goes.
    column->addWidget(panelHeader("keyboard", tr("Keyboard & mouse"), std::nullopt, panelCloser(model_), this));

    auto* content = new QVBoxLayout;
    content->setContentsMargins(22, 22, 22, 22);
    content->setSpacing(18 - 2 * glowRadius);
    content->addStretch(1);
    dot_ = new GlowDot(this);
    content->addWidget(dot_, 0, Qt::AlignHCenter);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("controlStatus"));
    status_->setTextFormat(Qt::RichText);
    status_->setTextInteractionFlags(Qt::NoTextInteraction);
    status_->setFont(palette::font(17));
    QPalette colors = status_->palette();
    colors.setColor(QPalette::WindowText, palette::text());
    status_->setPalette(colors);
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignHCenter);
    content->addSpacing(2 * glowRadius);
    content->addWidget(status_);
    content->addSpacing(2 * glowRadius);

    auto* hint = new QHBoxLayout;
    hint->setSpacing(6);
    hint->addStretch(1);
    hint->addWidget(new KeyCap(QStringLiteral("ALT"), this), 0, Qt::AlignVCenter);
    hint->addWidget(textLabel(QStringLiteral("+"), palette::font(11), palette::textFaint(), this), 0, Qt::AlignVCenter);
    hint->addWidget(new KeyCap(QStringLiteral("ESC"), this), 0, Qt::AlignVCenter);
    hint->addSpacing(4);
    auto* release = textLabel(tr("to release"), palette::font(11.5), palette::textDim(), this);
    release->setObjectName(QStringLiteral("releaseHint"));
    hint->addWidget(release, 0, Qt::AlignVCenter);
    hint->addStretch(1);
    content->addLayout(hint);
    content->addStretch(1);
    column->addLayout(content, 1);

    refreshState();
    connect(&model_, &ControlCenterViewModel::changed, this, [this] { refreshState(); });
}

QString ControlPanelView::statusText() const {
    const QString name = peerLine(device_->name());
    return capturing_ ? name + tr(" is being controlled") : tr("Not controlling ") + name + tr(" right now");
}

void ControlPanelView::refreshState() {
    const bool capturing = isCapturing(model_, device_);
    if (drawn_ && capturing == capturing_) return;
    drawn_ = true;
    capturing_ = capturing;
    static_cast<GlowDot*>(dot_)->setOn(capturing_);
    // Only the name is semibold; it is escaped, so a name never reads as markup.
    const QString name = QStringLiteral("<span style=\"font-weight:600\">%1</span>")
                             .arg(peerLine(device_->name()).toHtmlEscaped());
    status_->setText(capturing_ ? name + tr(" is being controlled").toHtmlEscaped()
                                : tr("Not controlling ").toHtmlEscaped() + name + tr(" right now").toHtmlEscaped());
}

}  // namespace orbilane::control_center
