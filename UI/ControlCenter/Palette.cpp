#include "UI/ControlCenter/Palette.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QWidget>

namespace orbilane::palette {

namespace {

QColor white(double opacity) { return alpha(QColor(255, 255, 255), opacity); }

}  // namespace

QColor canvas() { return {10, 12, 15}; }
QColor panel() { return {16, 19, 23}; }
QColor card() { return {20, 23, 27}; }
QColor cardHover() { return {25, 29, 34}; }
QColor text() { return {233, 235, 238}; }
QColor textSecondary() { return alpha(text(), 0.7); }
QColor textDim() { return alpha(text(), 0.5); }
QColor textFaint() { return alpha(text(), 0.35); }
QColor hairline() { return white(0.07); }
QColor fill() { return white(0.05); }
QColor track() { return white(0.08); }
QColor accent() { return {110, 155, 240}; }
QColor accentIcon() { return {143, 179, 245}; }
QColor onAccent() { return {11, 14, 18}; }
QColor green() { return {67, 197, 131}; }
QColor warn() { return {224, 163, 86}; }

QColor alpha(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

QFont font(double size, QFont::Weight weight) {
    QFont result = QApplication::font();
    result.setPixelSize(std::max(1, static_cast<int>(size + 0.5)));
    result.setWeight(weight);
    return result;
}

QFont mono(double size, QFont::Weight weight, double letterSpacing) {
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setStyleHint(QFont::Monospace);
    result.setPixelSize(std::max(1, static_cast<int>(size + 0.5)));
    result.setWeight(weight);
    if (letterSpacing != 0) result.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return result;
}

void apply(QWidget* window) {
    QPalette p = window->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, canvas());
        p.setColor(group, QPalette::Base, card());
        p.setColor(group, QPalette::AlternateBase, cardHover());
        p.setColor(group, QPalette::Button, card());
        p.setColor(group, QPalette::Highlight, accent());
        p.setColor(group, QPalette::HighlightedText, onAccent());
        p.setColor(group, QPalette::ToolTipBase, panel());
        p.setColor(group, QPalette::ToolTipText, text());
        p.setColor(group, QPalette::PlaceholderText, textFaint());
        const QColor foreground = group == QPalette::Disabled ? textFaint() : text();
        p.setColor(group, QPalette::WindowText, foreground);
        p.setColor(group, QPalette::Text, foreground);
        p.setColor(group, QPalette::ButtonText, foreground);
    }
    window->setPalette(p);
    window->setAutoFillBackground(true);
}

}  // namespace orbilane::palette
