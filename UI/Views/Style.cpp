#include "UI/Views/Style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <cmath>

namespace orbilane::style {

namespace {

QColor blend(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(static_cast<float>(a.redF() * (1 - t) + b.redF() * t),
                            static_cast<float>(a.greenF() * (1 - t) + b.greenF() * t),
                            static_cast<float>(a.blueF() * (1 - t) + b.blueF() * t));
}

}  // namespace

QFont font(TextStyle textStyle, std::optional<QFont::Weight> weight) {
    QFont result = QApplication::font();
    const double base = result.pointSizeF() > 0 ? result.pointSizeF() : 10.0;
    double scale = 1.0;
    QFont::Weight roleWeight = QFont::Normal;
    switch (textStyle) {
        case TextStyle::title3: scale = 1.2; roleWeight = QFont::DemiBold; break;
        case TextStyle::subheadline: scale = 1.0; break;
        case TextStyle::caption: scale = 0.92; break;
        case TextStyle::caption2: scale = 0.85; break;
    }
    result.setPointSizeF(std::round(base * scale * 2) / 2);
    result.setWeight(weight.value_or(roleWeight));
    return result;
}

QFont monospaced(int pixelSize, QFont::Weight weight) {
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setStyleHint(QFont::Monospace);
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

QColor secondaryText(const QPalette& palette) {
    return blend(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.4);
}

QColor accent(const QPalette& palette) {
    return palette.color(QPalette::Highlight);
}

// Tones that read on light and dark themes alike.
QColor green() { return QColor(0x2e, 0xa0, 0x43); }
QColor red() { return QColor(0xc6, 0x28, 0x28); }
QColor orange() { return QColor(0xe8, 0x7a, 0x00); }
QColor blue() { return QColor(0x1f, 0x6f, 0xd6); }

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QString plainToolTip(const QString& text) {
    if (text.isEmpty()) return text;
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

void applyButtonStyle(QPushButton* button, ButtonStyle buttonStyle) {
    if (buttonStyle == ButtonStyle::bordered) {
        button->setStyleSheet(QString());
        return;
    }
    // A solid fill with white text, as desktop toolkits draw suggested and destructive
    // actions; the palette alone is washed out by some styles.
    const QColor fill = buttonStyle == ButtonStyle::destructive ? red() : accent(button->palette());
    const auto name = [](const QColor& color) { return color.name(QColor::HexRgb); };
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: 1px solid %2;"
                                         " border-radius: 6px; padding: 4px 12px; font-weight: 600; }"
                                         "QPushButton:hover { background-color: %3; }"
                                         "QPushButton:pressed { background-color: %2; }"
                                         "QPushButton:focus { border: 2px solid %4; }")
                              .arg(name(fill), name(fill.darker(125)), name(fill.lighter(110)),
                                   name(fill.darker(160))));
}

}  // namespace orbilane::style
