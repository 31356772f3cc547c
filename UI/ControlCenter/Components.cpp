#include "UI/ControlCenter/Components.h"

#include "UI/ControlCenter/ControlCenterPresenter.h"
#include "UI/ControlCenter/ControlCenterViewModel.h"
#include "UI/ControlCenter/Palette.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/Style.h"
#include "UI/Views/Symbols.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QStyleOption>
#include <QVBoxLayout>

namespace orbilane::control_center {

namespace {

QString colorCss(const QColor& color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(QString::number(color.alphaF(), 'f', 3));
}

}  // namespace

void DeferredCall::request() {
    if (queued_) return;
    queued_ = true;
    QMetaObject::invokeMethod(
        context_,
        [this] {
            queued_ = false;
            fn_();
        },
        Qt::QueuedConnection);
}

// ---- RoundedBox

RoundedBox::RoundedBox(QWidget* parent) : QFrame(parent) { setAttribute(Qt::WA_TranslucentBackground, false); }

void RoundedBox::setLook(const QColor& fillColor, const QColor& outline, double radius) {
    fill_ = fillColor;
    outline_ = outline;
    radius_ = radius;
    update();
}

void RoundedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(outline_.alpha() > 0 ? QPen(outline_, 1) : Qt::NoPen);
    painter.setBrush(fill_.alpha() > 0 ? QBrush(fill_) : Qt::NoBrush);
    painter.drawRoundedRect(box, radius_, radius_);
}

PlainButton::PlainButton(QWidget* parent) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }

void PlainButton::setFill(const QColor& fillColor, double radius) {
    fill_ = fillColor;
    radius_ = radius;
    update();
}

void PlainButton::paintEvent(QPaintEvent*) {
    if (fill_.alpha() == 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

void styleScrollBars(QAbstractScrollArea* area) {
    const QString css = QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px; }"
        "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 0.14); border-radius: 2px; min-height: 24px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }");
    area->verticalScrollBar()->setStyleSheet(css);
    area->horizontalScrollBar()->setStyleSheet(css);
}

RoundedBox* settingsCard(QWidget* parent) {
    auto* card = new RoundedBox(parent);
    card->setLook(palette::card(), palette::hairline(), 12);
    return card;
}

// ---- Labels

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = style::plainLabel(text, parent);
    label->setFont(font);
    style::setTextColor(label, color);
    return label;
}

ElidedLabel* elidedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new ElidedLabel(parent);
    label->setFont(font);
    style::setTextColor(label, color);
    label->setText(text);
    label->setMinimumWidth(10);
    return label;
}

QLabel* symbolLabel(const std::string& name, int size, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setPixmap(symbolPixmap(symbolNamed(name), size, color, label->devicePixelRatioF()));
    label->setFixedSize(size, size);
    label->setObjectName(QString::fromStdString(name));
    return label;
}

namespace {

class Dot : public QWidget {
public:
    Dot(int diameter, QColor color, QWidget* parent) : QWidget(parent), color_(std::move(color)) {
        setFixedSize(diameter, diameter);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    QColor color_;
};

class Line : public QWidget {
public:
    Line(bool vertical, QWidget* parent) : QWidget(parent) {
        if (vertical) {
            setFixedWidth(1);
        } else {
            setFixedHeight(1);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), palette::hairline()); }
};

}  // namespace

QWidget* dot(int diameter, const QColor& color, QWidget* parent) { return new Dot(diameter, color, parent); }

QWidget* hairline(bool vertical, QWidget* parent) { return new Line(vertical, parent); }

QWidget* transportBadges(const std::set<LinkTransportKind>& transports, const QColor& tint, int size, QWidget* parent) {
    auto* badges = new QWidget(parent);
    badges->setObjectName(QStringLiteral("transportBadges"));
    auto* row = new QHBoxLayout(badges);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    for (const auto& symbol : badgeSymbols(transports)) {
        auto* icon = symbolLabel(symbol, size, tint, badges);
        icon->setToolTip(badgeToolTip(symbol));
        row->addWidget(icon);
    }
    if (transports.empty()) badges->setFixedWidth(0);
    return badges;
}

QWidget* statusPill(bool reachable, const QString& text, QWidget* parent) {
    auto* pill = new QWidget(parent);
    pill->setObjectName(QStringLiteral("statusPill"));
    auto* row = new QHBoxLayout(pill);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(dot(6, reachable ? palette::green() : palette::textFaint(), pill));
    row->addWidget(textLabel(text, palette::font(12, QFont::Medium), reachable ? palette::green() : palette::textDim(),
                             pill));
    return pill;
}

QWidget* sectionHeader(const QString& title, QWidget* parent) {
    auto* label = textLabel(title.toUpper(), palette::mono(10, QFont::DemiBold, 1.2), palette::textFaint(), parent);
    label->setObjectName(QStringLiteral("sectionHeader"));
    return label;
}

std::function<void()> panelCloser(ControlCenterViewModel& model) {
    return [model = QPointer<ControlCenterViewModel>(&model)] {
        if (model) QMetaObject::invokeMethod(model, [model] { model->setActionPanel(std::nullopt); }, Qt::QueuedConnection);
    };
}

QWidget* panelHeader(const std::string& symbol, const QString& title, const std::optional<QString>& subtitle,
                     std::function<void()> onClose, QWidget* parent) {
    auto* header = new QWidget(parent);
    header->setObjectName(QStringLiteral("panelHeader"));
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(22, 22, 22, 18);
    row->setSpacing(12);
    row->addWidget(symbolLabel(symbol, 16, palette::accentIcon(), header));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* titleLabel = textLabel(title, palette::font(14, QFont::DemiBold), palette::text(), header);
    titleLabel->setObjectName(QStringLiteral("panelTitle"));
    titles->addWidget(titleLabel);
    if (subtitle) {
        auto* line = elidedLabel(*subtitle, palette::font(11), palette::textDim(), header);
        line->setObjectName(QStringLiteral("panelSubtitle"));
        titles->addWidget(line);
    }
    row->addLayout(titles, 1);
    if (onClose) {
        auto* close = new QPushButton(header);
        close->setObjectName(QStringLiteral("panelClose"));
        close->setFixedSize(26, 26);
        close->setIcon(QIcon(symbolPixmap(Symbol::xmark, 11, palette::textDim(), close->devicePixelRatioF())));
        close->setIconSize(QSize(11, 11));
        close->setCursor(Qt::PointingHandCursor);
        close->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 7px; }")
                                 .arg(colorCss(palette::fill())));
        QObject::connect(close, &QPushButton::clicked, close, [onClose = std::move(onClose)] { onClose(); });
        row->addWidget(close);
    }
    column->addLayout(row);
    column->addWidget(hairline(false, header));
    return header;
}

QWidget* hubTabRow(const std::vector<std::pair<QString, QString>>& tabs, const QString& selected,
                   std::function<void(const QString&)> onSelect, QWidget* parent) {
    auto* strip = new QWidget(parent);
    strip->setObjectName(QStringLiteral("hubTabRow"));
    auto* column = new QVBoxLayout(strip);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(26);
    auto shared = std::make_shared<std::function<void(const QString&)>>(std::move(onSelect));
    for (const auto& [id, title] : tabs) {
        const bool isSelected = id == selected;
        auto* tab = new PlainButton(strip);
        tab->setObjectName(QStringLiteral("tab-") + id);
        tab->setCheckable(true);
        tab->setChecked(isSelected);
        auto* label = new QVBoxLayout(tab);
        label->setContentsMargins(0, 0, 0, 0);
        label->setSpacing(11);
        auto* text = textLabel(title, palette::font(13.5, QFont::Medium),
                               isSelected ? palette::text() : palette::alpha(palette::text(), 0.45), tab);
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->addWidget(text);
        auto* underline = new RoundedBox(tab);
        underline->setFixedHeight(2);
        underline->setLook(isSelected ? palette::accent() : QColor(Qt::transparent), Qt::transparent, 0);
        underline->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->addWidget(underline);
        const QFontMetrics metrics(text->font());
        tab->setFixedSize(metrics.horizontalAdvance(title) + 2, metrics.height() + 11 + 2);
        QObject::connect(tab, &QAbstractButton::clicked, tab, [shared, id = id] {
            if (*shared) (*shared)(id);
        });
        row->addWidget(tab);
    }
    row->addStretch(1);
    column->addLayout(row);
    column->addWidget(hairline(false, strip));
    return strip;
}

// ---- FunctionButton

FunctionButton::FunctionButton(const ServiceAction& action, bool isActive, QWidget* parent)
    : QAbstractButton(parent),
      symbol_(actionSymbolName(action)),
      title_(QString::fromStdString(action.title)),
      description_(QString::fromStdString(action.description)),
      active_(isActive) {
    setObjectName(QStringLiteral("functionButton"));
    setText(title_);
    setToolTip(style::plainToolTip(description_));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(10);
}

QString FunctionButton::title() const { return title_; }

QSize FunctionButton::sizeHint() const {
    const QFontMetrics titleMetrics(palette::font(13.5, QFont::Medium));
    return {200, 17 + titleMetrics.height() + 5 + 30 + 14};
}

void FunctionButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void FunctionButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void FunctionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fillColor = palette::card();
    QColor outline = palette::hairline();
    if (active_) {
        fillColor = palette::cardHover();
        outline = palette::alpha(palette::accent(), 0.55);
    } else if (hovering_) {
        fillColor = palette::cardHover();
        outline = palette::alpha(QColor(Qt::white), 0.16);
    }
    painter.setPen(QPen(outline, 1));
    painter.setBrush(fillColor);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);

    const QRect content = rect().adjusted(17, 17, -17, -14);
    painter.drawPixmap(content.left() + 2, content.top() + 1,
                       symbolPixmap(symbolNamed(symbol_), 16, palette::accentIcon(), devicePixelRatioF()));
    const int textLeft = content.left() + 20 + 13;
    const int textWidth = std::max(0, content.right() - textLeft);
    const QFont titleFont = palette::font(13.5, QFont::Medium);
    const QFontMetrics titleMetrics(titleFont);
    painter.setFont(titleFont);
    painter.setPen(palette::text());
    painter.drawText(QRect(textLeft, content.top(), textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(title_, Qt::ElideRight, textWidth));
    const QFont descriptionFont = palette::font(11.5);
    const QFontMetrics descriptionMetrics(descriptionFont);
    painter.setFont(descriptionFont);
    painter.setPen(palette::textDim());
    // Two lines at most, the second cut with an ellipsis.
    const QRect box(textLeft, content.top() + titleMetrics.height() + 5, textWidth, 30);
    QString first = description_;
    QString second;
    const auto firstLength = [&] {
        int best = 0;
        for (int i = 1; i <= description_.size(); ++i) {
            if (descriptionMetrics.horizontalAdvance(description_.left(i)) > textWidth) break;
            if (i == description_.size() || description_.at(i).isSpace()) best = i;
        }
        return best;
    }();
    if (descriptionMetrics.horizontalAdvance(description_) > textWidth) {
        const int cut = firstLength > 0 ? firstLength : 1;
        first = description_.left(cut);
        second = descriptionMetrics.elidedText(description_.mid(cut).trimmed(), Qt::ElideRight, textWidth);
    }
    first.replace(QLatin1Char('\n'), QLatin1Char(' '));
    second.replace(QLatin1Char('\n'), QLatin1Char(' '));
    painter.drawText(QRect(box.left(), box.top(), box.width(), descriptionMetrics.height()),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, first);
    if (!second.isEmpty()) {
        painter.drawText(QRect(box.left(), box.top() + descriptionMetrics.lineSpacing(), box.width(),
                               descriptionMetrics.height()),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, second);
    }
}

// ---- Switch

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

QSize Switch::sizeHint() const { return {32, 18}; }

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(0, 0, 32, 18).translated(0, (height() - 18) / 2.0);
    QColor trackColor = isChecked() ? palette::accent() : palette::alpha(QColor(Qt::white), 0.16);
    if (!isEnabled()) trackColor = palette::alpha(trackColor, trackColor.alphaF() * 0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.drawRoundedRect(track, 9, 9);
    const double knob = 14;
    const double x = isChecked() ? track.right() - knob - 2 : track.left() + 2;
    painter.setBrush(isEnabled() ? QColor(Qt::white) : palette::textFaint());
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

// ---- SegmentedPicker

SegmentedPicker::SegmentedPicker(const QStringList& labels, std::optional<int> selected, QWidget* parent)
    : QFrame(parent), selected_(selected) {
    setObjectName(QStringLiteral("segmentedPicker"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    setStyleSheet(QStringLiteral("QFrame#segmentedPicker { background: %1; border: 1px solid %2; border-radius: 7px; }"
                                 "QPushButton { border: none; border-radius: 5px; padding: 4px 6px; color: %3;"
                                 " background: transparent; }"
                                 "QPushButton:checked { background: %4; color: %5; }")
                      .arg(colorCss(palette::fill()), colorCss(palette::hairline()), colorCss(palette::textDim()),
                           colorCss(palette::alpha(palette::accent(), 0.22)), colorCss(palette::text())));
    for (int i = 0; i < labels.size(); ++i) {
        auto* segment = new QPushButton(labels[i], this);
        segment->setCheckable(true);
        segment->setChecked(selected && *selected == i);
        segment->setFont(palette::font(11.5, QFont::Medium));
        segment->setCursor(Qt::PointingHandCursor);
        segment->setMinimumWidth(10);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        connect(segment, &QPushButton::clicked, this, [this, i] {
            selected_ = i;
            for (int j = 0; j < static_cast<int>(segments_.size()); ++j) segments_[j]->setChecked(j == i);
            emit chosen(i);
        });
        row->addWidget(segment);
        segments_.push_back(segment);
    }
}

QPushButton* SegmentedPicker::segment(int index) const {
    return index >= 0 && index < count() ? segments_[static_cast<std::size_t>(index)] : nullptr;
}

// ---- Rows and buttons

QWidget* settingToggleRow(const QString& label, bool isOn, std::function<void(bool)> onToggle, QWidget* parent) {
    auto* rowWidget = new QWidget(parent);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(14, 9, 14, 9);
    row->addWidget(textLabel(label, palette::font(13.5, QFont::Medium), palette::text(), rowWidget));
    row->addStretch(1);
    auto* toggle = new Switch(rowWidget);
    toggle->setObjectName(QStringLiteral("switch"));
    toggle->setAccessibleName(label);
    toggle->setChecked(isOn);
    QObject::connect(toggle, &Switch::toggled, toggle, [onToggle = std::move(onToggle)](bool on) { onToggle(on); });
    row->addWidget(toggle);
    return rowWidget;
}

QPushButton* prominentButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFont(palette::font(13.5, QFont::DemiBold));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px;"
                                         " padding: 13px 0; }")
                              .arg(colorCss(palette::accent()), colorCss(palette::onAccent())));
    return button;
}

QPushButton* outlinedButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFont(palette::font(13.5, QFont::DemiBold));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                         " border-radius: 10px; padding: 12px 0; }")
                              .arg(colorCss(palette::text()), colorCss(palette::alpha(palette::text(), 0.22))));
    return button;
}

QPushButton* choiceButton(const QString& label, bool selected, double fontSize, QWidget* parent) {
    auto* button = new QPushButton(label, parent);
    button->setFont(palette::font(fontSize));
    button->setCursor(Qt::PointingHandCursor);
    button->setCheckable(true);
    button->setChecked(selected);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; padding: 7px 0; }")
            .arg(colorCss(selected ? palette::alpha(palette::accent(), 0.14) : palette::alpha(QColor(Qt::white), 0.03)),
                 colorCss(selected ? palette::accent() : palette::textDim())));
    return button;
}

}  // namespace orbilane::control_center
