#pragma once
// The control center's dark look: its named colours, its fonts at fixed sizes (in logical
// pixels) over the desktop's family, and the window palette built from them.

#include <QColor>
#include <QFont>

class QWidget;

namespace orbilane::palette {

QColor canvas();         // the detail column
QColor panel();          // the sidebar and the right-hand column
QColor card();
QColor cardHover();
QColor text();
QColor textSecondary();  // text at 70 %
QColor textDim();        // text at 50 %
QColor textFaint();      // text at 35 %
QColor hairline();       // white at 7 %
QColor fill();           // white at 5 %
QColor track();          // white at 8 %
QColor accent();
QColor accentIcon();
QColor onAccent();
QColor green();
QColor warn();

// `color` at `alpha` (0 ... 1).
QColor alpha(QColor color, double alpha);

// The desktop's font at `size` logical pixels.
QFont font(double size, QFont::Weight weight = QFont::Normal);
// The fixed-pitch font at `size`, with `letterSpacing` pixels between letters.
QFont mono(double size, QFont::Weight weight = QFont::Normal, double letterSpacing = 0);

// Dark window and text colours for `window` and everything in it.
void apply(QWidget* window);

}  // namespace orbilane::palette
