#pragma once
// The look shared by Orbilane's windows: text styles and colours by role, mapped onto the
// desktop's font and palette so that windows follow the user's theme.

#include <QColor>
#include <QFont>
#include <QPalette>

#include <optional>

class QFrame;
class QLabel;
class QPushButton;
class QString;
class QWidget;

namespace orbilane::style {

enum class TextStyle { title3, subheadline, caption, caption2 };

// The application font scaled for the role; `weight` overrides the role's own.
QFont font(TextStyle textStyle, std::optional<QFont::Weight> weight = std::nullopt);
// The system's fixed-pitch font at `pixelSize`.
QFont monospaced(int pixelSize, QFont::Weight weight);

// Text of lesser importance: the window text blended towards the window background.
QColor secondaryText(const QPalette& palette);
QColor accent(const QPalette& palette);
QColor green();
QColor red();
QColor orange();
QColor blue();
// `color` at `alpha` (0 ... 1) opacity.
QColor withAlpha(QColor color, double alpha);

// Sets the colour of a label's text.
void setTextColor(QWidget* widget, const QColor& color);

// A horizontal line between parts of a window.
QFrame* divider(QWidget* parent);

// A label that shows `text` as it stands: never markup, whatever it holds.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
// A tooltip that shows `text` as it stands: tooltips otherwise read text with a tag as markup.
QString plainToolTip(const QString& text);

enum class ButtonStyle { bordered, prominent, destructive };
// Prominent buttons are filled with the accent colour, destructive ones with red; bordered
// ones keep the desktop style's own look.
void applyButtonStyle(QPushButton* button, ButtonStyle buttonStyle);

}  // namespace orbilane::style
