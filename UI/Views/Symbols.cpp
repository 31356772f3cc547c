#include "UI/Views/Symbols.h"

#include <QPainter>
#include <QPainterPath>

namespace orbilane {

const char* symbolName(Symbol symbol) {
    switch (symbol) {
        case Symbol::display: return "display";
        case Symbol::desktopComputer: return "desktopcomputer";
        case Symbol::laptopComputer: return "laptopcomputer";
        case Symbol::phone: return "iphone";
        case Symbol::tablet: return "ipad";
        case Symbol::tv: return "tv";
        case Symbol::checkmarkCircleFill: return "checkmark.circle.fill";
        case Symbol::xmarkCircleFill: return "xmark.circle.fill";
        case Symbol::exclamationmarkTriangleFill: return "exclamationmark.triangle.fill";
        case Symbol::exclamationmarkCircle: return "exclamationmark.circle";
        case Symbol::wifi: return "wifi";
        case Symbol::globe: return "globe";
        case Symbol::arrowClockwise: return "arrow.clockwise";
        case Symbol::boltSlash: return "bolt.slash";
        case Symbol::antennaRadiowaves: return "antenna.radiowaves.left.and.right";
        case Symbol::infoCircle: return "info.circle";
        case Symbol::infoCircleFill: return "info.circle.fill";
        case Symbol::bluetooth: return "bluetooth";
        case Symbol::docOnClipboard: return "doc.on.clipboard";
        case Symbol::bell: return "bell";
        case Symbol::folder: return "folder";
        case Symbol::paperplane: return "paperplane";
        case Symbol::phoneHandset: return "phone";
        case Symbol::dotRadiowaves: return "dot.radiowaves.left.and.right";
        case Symbol::battery100: return "battery.100";
        case Symbol::bellAndWaves: return "bell.and.waves.left.and.right";
        case Symbol::keyboard: return "keyboard";
        case Symbol::terminal: return "terminal";
        case Symbol::cursorarrowClick: return "cursorarrow.click";
        case Symbol::playRectangle: return "play.rectangle";
        case Symbol::puzzlepieceExtension: return "puzzlepiece.extension";
        case Symbol::message: return "message";
        case Symbol::stopCircle: return "stop.circle";
        case Symbol::xmark: return "xmark";
        case Symbol::checkmark: return "checkmark";
        case Symbol::chevronBackward: return "chevron.backward";
        case Symbol::clockArrowCirclepath: return "clock.arrow.circlepath";
        case Symbol::displayAndArrowDown: return "display.and.arrow.down";
        case Symbol::laptopAndIphone: return "laptopcomputer.and.iphone";
        case Symbol::folderFill: return "folder.fill";
        case Symbol::docFill: return "doc.fill";
        case Symbol::house: return "house";
        case Symbol::magnifyingglass: return "magnifyingglass";
        case Symbol::ellipsisCircle: return "ellipsis.circle";
        case Symbol::ellipsis: return "ellipsis";
        case Symbol::squareAndArrowUp: return "square.and.arrow.up";
    }
    return "";
}

Symbol symbolNamed(const std::string& name) {
    for (int i = 0; i <= static_cast<int>(Symbol::squareAndArrowUp); ++i) {
        const auto symbol = static_cast<Symbol>(i);
        if (name == symbolName(symbol)) return symbol;
    }
    return Symbol::puzzlepieceExtension;
}

namespace {

// Drawing happens in a 24 × 24 box, scaled to the requested size.
constexpr qreal box = 24.0;

QPen strokePen(const QColor& color, qreal width) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// A stand under a screen: a short neck and a foot.
void drawStand(QPainter& p, const QColor& color, qreal top) {
    p.setPen(strokePen(color, 2.0));
    p.drawLine(QPointF(12, top), QPointF(12, top + 3));
    p.drawLine(QPointF(8, top + 3.5), QPointF(16, top + 3.5));
}

void drawExclamation(QPainter& p, const QColor& color, QPointF top, qreal length, qreal width) {
    p.setPen(strokePen(color, width));
    p.drawLine(top, top + QPointF(0, length));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(top + QPointF(0, length + width * 1.6), width * 0.62, width * 0.62);
}

void draw(QPainter& p, Symbol symbol, const QColor& color) {
    p.setBrush(Qt::NoBrush);
    switch (symbol) {
        case Symbol::display:
            p.setPen(strokePen(color, 2.0));
            p.drawRoundedRect(QRectF(2.5, 3.5, 19, 13), 1.8, 1.8);
            drawStand(p, color, 16.5);
            break;
        case Symbol::desktopComputer:
            p.setPen(strokePen(color, 2.0));
            p.drawRoundedRect(QRectF(2.5, 3, 19, 14.5), 1.8, 1.8);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawRect(QRectF(2.5, 13.5, 19, 4));  // the chin
            drawStand(p, color, 17.5);
            break;
        case Symbol::laptopComputer:
            p.setPen(strokePen(color, 2.0));
            p.drawRoundedRect(QRectF(4.5, 5, 15, 10.5), 1.5, 1.5);
            p.drawLine(QPointF(1.5, 18.5), QPointF(22.5, 18.5));
            break;
        case Symbol::phone:
            p.setPen(strokePen(color, 2.0));
            p.drawRoundedRect(QRectF(7, 2, 10, 20), 2.5, 2.5);
            p.drawLine(QPointF(10.5, 5), QPointF(13.5, 5));
            break;
        case Symbol::tablet:
            p.setPen(strokePen(color, 2.0));
            p.drawRoundedRect(QRectF(4.5, 2.5, 15, 19), 2.2, 2.2);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(QPointF(12, 18.7), 1.0, 1.0);
            break;
        case Symbol::tv:
            p.setPen(strokePen(color, 2.0));
            p.drawRoundedRect(QRectF(1.5, 4.5, 21, 13), 1.5, 1.5);
            p.drawLine(QPointF(7, 20.5), QPointF(17, 20.5));
            break;
        case Symbol::checkmarkCircleFill: {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(QPointF(12, 12), 11, 11);
            QPainterPath check;
            check.moveTo(7, 12.4);
            check.lineTo(10.5, 15.8);
            check.lineTo(17, 8.6);
            p.setBrush(Qt::NoBrush);
            p.setPen(strokePen(Qt::white, 2.4));
            p.drawPath(check);
            break;
        }
        case Symbol::xmarkCircleFill:
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(QPointF(12, 12), 11, 11);
            p.setPen(strokePen(Qt::white, 2.4));
            p.drawLine(QPointF(8.2, 8.2), QPointF(15.8, 15.8));
            p.drawLine(QPointF(15.8, 8.2), QPointF(8.2, 15.8));
            break;
        case Symbol::exclamationmarkTriangleFill: {
            QPainterPath triangle;
            triangle.moveTo(12, 2.5);
            triangle.lineTo(22.5, 21);
            triangle.lineTo(1.5, 21);
            triangle.closeSubpath();
            p.setPen(strokePen(color, 1.5));
            p.setBrush(color);
            p.drawPath(triangle);
            drawExclamation(p, Qt::white, QPointF(12, 8.5), 6, 2.3);
            break;
        }
        case Symbol::exclamationmarkCircle:
            p.setPen(strokePen(color, 2.0));
            p.drawEllipse(QPointF(12, 12), 10, 10);
            drawExclamation(p, color, QPointF(12, 6.8), 6.2, 2.2);
            break;
        case Symbol::wifi:
            p.setPen(strokePen(color, 2.0));
            p.drawArc(QRectF(2, 5, 20, 20), 45 * 16, 90 * 16);
            p.drawArc(QRectF(6, 9, 12, 12), 45 * 16, 90 * 16);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(QPointF(12, 18.5), 1.8, 1.8);
            break;
        case Symbol::globe:
            p.setPen(strokePen(color, 1.8));
            p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
            p.drawEllipse(QRectF(8, 2.5, 8, 19));
            p.drawLine(QPointF(2.5, 12), QPointF(21.5, 12));
            break;
        case Symbol::arrowClockwise: {
            p.setPen(strokePen(color, 2.0));
            p.drawArc(QRectF(4, 4, 16, 16), 100 * 16, 300 * 16);
            QPainterPath head;
            head.moveTo(12.5, 1.5);
            head.lineTo(16.5, 4.2);
            head.lineTo(12.5, 7);
            p.drawPath(head);
            break;
        }
        case Symbol::boltSlash: {
            QPainterPath bolt;
            bolt.moveTo(13.5, 2);
            bolt.lineTo(5.5, 13.5);
            bolt.lineTo(11.5, 13.5);
            bolt.lineTo(10.5, 22);
            bolt.lineTo(18.5, 10.5);
            bolt.lineTo(12.5, 10.5);
            bolt.closeSubpath();
            p.setPen(strokePen(color, 1.6));
            p.drawPath(bolt);
            p.setPen(strokePen(color, 2.0));
            p.drawLine(QPointF(3, 3), QPointF(21, 21));
            break;
        }
        case Symbol::antennaRadiowaves:
            p.setPen(strokePen(color, 1.8));
            p.drawArc(QRectF(2, 4, 10, 16), 120 * 16, 120 * 16);
            p.drawArc(QRectF(12, 4, 10, 16), -60 * 16, 120 * 16);
            p.drawArc(QRectF(6, 7.5, 6, 9), 120 * 16, 120 * 16);
            p.drawArc(QRectF(12, 7.5, 6, 9), -60 * 16, 120 * 16);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(QPointF(12, 12), 1.8, 1.8);
            break;
        case Symbol::infoCircle:
        case Symbol::infoCircleFill: {
            const bool filled = symbol == Symbol::infoCircleFill;
            const QColor mark = filled ? QColor(Qt::white) : color;
            if (filled) {
                p.setPen(Qt::NoPen);
                p.setBrush(color);
                p.drawEllipse(QPointF(12, 12), 11, 11);
            } else {
                p.setPen(strokePen(color, 1.8));
                p.drawEllipse(QPointF(12, 12), 10, 10);
            }
            p.setPen(strokePen(mark, 2.2));
            p.drawLine(QPointF(12, 11), QPointF(12, 17));
            p.setPen(Qt::NoPen);
            p.setBrush(mark);
            p.drawEllipse(QPointF(12, 7.3), 1.4, 1.4);
            break;
        }
        case Symbol::bluetooth: {
            QPainterPath rune;
            rune.moveTo(6, 7);
            rune.lineTo(17, 17);
            rune.lineTo(12, 22);
            rune.lineTo(12, 2);
            rune.lineTo(17, 7);
            rune.lineTo(6, 17);
            p.setPen(strokePen(color, 2.2));
            p.drawPath(rune);
            break;
        }
        case Symbol::docOnClipboard:
            p.setPen(strokePen(color, 1.8));
            p.drawRoundedRect(QRectF(4.5, 4, 15, 18), 2, 2);
            p.drawRoundedRect(QRectF(8.5, 2, 7, 4), 1.2, 1.2);
            p.drawLine(QPointF(8, 11), QPointF(16, 11));
            p.drawLine(QPointF(8, 15), QPointF(14, 15));
            break;
        case Symbol::bell:
        case Symbol::bellAndWaves: {
            QPainterPath bell;
            bell.moveTo(5, 17);
            bell.cubicTo(7, 15, 7, 13, 7, 10);
            bell.cubicTo(7, 6.5, 9.5, 4.5, 12, 4.5);
            bell.cubicTo(14.5, 4.5, 17, 6.5, 17, 10);
            bell.cubicTo(17, 13, 17, 15, 19, 17);
            bell.closeSubpath();
            p.setPen(strokePen(color, 1.8));
            p.drawPath(bell);
            p.drawLine(QPointF(10.5, 20), QPointF(13.5, 20));
            if (symbol == Symbol::bellAndWaves) {
                p.drawArc(QRectF(0.5, 6, 4, 10), 120 * 16, 120 * 16);
                p.drawArc(QRectF(19.5, 6, 4, 10), -60 * 16, 120 * 16);
            }
            break;
        }
        case Symbol::folder: {
            QPainterPath folder;
            folder.moveTo(2.5, 6);
            folder.lineTo(9, 6);
            folder.lineTo(11, 8);
            folder.lineTo(21.5, 8);
            folder.lineTo(21.5, 19);
            folder.lineTo(2.5, 19);
            folder.closeSubpath();
            p.setPen(strokePen(color, 1.8));
            p.drawPath(folder);
            break;
        }
        case Symbol::paperplane: {
            QPainterPath plane;
            plane.moveTo(2.5, 11);
            plane.lineTo(21.5, 3);
            plane.lineTo(15, 21);
            plane.lineTo(11, 13);
            plane.closeSubpath();
            p.setPen(strokePen(color, 1.8));
            p.drawPath(plane);
            p.drawLine(QPointF(11, 13), QPointF(21.5, 3));
            break;
        }
        case Symbol::phoneHandset: {
            QPainterPath handset;
            handset.moveTo(6, 3);
            handset.lineTo(9.5, 3.5);
            handset.lineTo(10.5, 8);
            handset.lineTo(8.5, 10);
            handset.cubicTo(9.5, 12.5, 11.5, 14.5, 14, 15.5);
            handset.lineTo(16, 13.5);
            handset.lineTo(20.5, 14.5);
            handset.lineTo(21, 18);
            handset.cubicTo(19, 21, 14, 21, 9, 16);
            handset.cubicTo(4, 11, 3, 6, 6, 3);
            p.setPen(strokePen(color, 1.8));
            p.drawPath(handset);
            break;
        }
        case Symbol::dotRadiowaves:
            p.setPen(strokePen(color, 1.8));
            p.drawArc(QRectF(2, 5, 8, 14), 120 * 16, 120 * 16);
            p.drawArc(QRectF(14, 5, 8, 14), -60 * 16, 120 * 16);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(QPointF(12, 12), 2.6, 2.6);
            break;
        case Symbol::battery100:
            p.setPen(strokePen(color, 1.6));
            p.drawRoundedRect(QRectF(2, 7, 18, 10), 2.2, 2.2);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawRoundedRect(QRectF(4, 9, 14, 6), 1, 1);
            p.drawRoundedRect(QRectF(20.5, 10, 2, 4), 0.8, 0.8);
            break;
        case Symbol::keyboard:
            p.setPen(strokePen(color, 1.6));
            p.drawRoundedRect(QRectF(1.5, 6, 21, 12), 2, 2);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            for (int row = 0; row < 2; ++row) {
                for (int col = 0; col < 6; ++col) p.drawRect(QRectF(4 + col * 3, 8.5 + row * 3, 1.6, 1.6));
            }
            p.drawRect(QRectF(7, 14.5, 10, 1.6));
            break;
        case Symbol::terminal:
            p.setPen(strokePen(color, 1.6));
            p.drawRoundedRect(QRectF(2, 4, 20, 16), 2.5, 2.5);
            p.setPen(strokePen(color, 1.8));
            p.drawLine(QPointF(6, 9), QPointF(9, 12));
            p.drawLine(QPointF(9, 12), QPointF(6, 15));
            p.drawLine(QPointF(11, 15.5), QPointF(16, 15.5));
            break;
        case Symbol::cursorarrowClick: {
            QPainterPath arrow;
            arrow.moveTo(9, 8);
            arrow.lineTo(9, 22);
            arrow.lineTo(12.5, 18.5);
            arrow.lineTo(15, 23);
            arrow.lineTo(17, 22);
            arrow.lineTo(14.5, 17.5);
            arrow.lineTo(19, 17);
            arrow.closeSubpath();
            p.setPen(strokePen(color, 1.6));
            p.drawPath(arrow);
            p.drawLine(QPointF(9, 2), QPointF(9, 4.5));
            p.drawLine(QPointF(3.5, 7.5), QPointF(6, 7.5));
            p.drawLine(QPointF(4.5, 3), QPointF(6.5, 5));
            p.drawLine(QPointF(13.5, 3), QPointF(11.5, 5));
            break;
        }
        case Symbol::playRectangle: {
            p.setPen(strokePen(color, 1.8));
            p.drawRoundedRect(QRectF(2, 4.5, 20, 15), 2.5, 2.5);
            QPainterPath play;
            play.moveTo(10, 8.5);
            play.lineTo(15.5, 12);
            play.lineTo(10, 15.5);
            play.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawPath(play);
            break;
        }
        case Symbol::puzzlepieceExtension: {
            QPainterPath piece;
            piece.moveTo(4, 8);
            piece.lineTo(9, 8);
            piece.arcTo(QRectF(9, 4.5, 5, 5), 200, -220);
            piece.lineTo(19, 8);
            piece.lineTo(19, 12);
            piece.arcTo(QRectF(17, 12, 5, 5), 110, -220);
            piece.lineTo(19, 20);
            piece.lineTo(4, 20);
            piece.closeSubpath();
            p.setPen(strokePen(color, 1.7));
            p.drawPath(piece);
            break;
        }
        case Symbol::message: {
            QPainterPath bubble;
            bubble.addEllipse(QRectF(2, 3.5, 20, 15));
            p.setPen(strokePen(color, 1.8));
            p.drawPath(bubble);
            QPainterPath tail;
            tail.moveTo(6, 16.5);
            tail.lineTo(4, 21);
            tail.lineTo(9.5, 18.2);
            p.drawPath(tail);
            break;
        }
        case Symbol::stopCircle:
            p.setPen(strokePen(color, 1.8));
            p.drawEllipse(QPointF(12, 12), 10, 10);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawRoundedRect(QRectF(8.5, 8.5, 7, 7), 1.2, 1.2);
            break;
        case Symbol::xmark:
            p.setPen(strokePen(color, 2.6));
            p.drawLine(QPointF(6, 6), QPointF(18, 18));
            p.drawLine(QPointF(18, 6), QPointF(6, 18));
            break;
        case Symbol::checkmark: {
            QPainterPath check;
            check.moveTo(4.5, 12.5);
            check.lineTo(9.5, 17.5);
            check.lineTo(19.5, 6.5);
            p.setPen(strokePen(color, 2.6));
            p.drawPath(check);
            break;
        }
        case Symbol::folderFill: {
            QPainterPath back;
            back.moveTo(2, 5.5);
            back.lineTo(9, 5.5);
            back.lineTo(11, 7.5);
            back.lineTo(22, 7.5);
            back.lineTo(22, 19.5);
            back.lineTo(2, 19.5);
            back.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(color.darker(112));
            p.drawPath(back);
            p.setBrush(color);
            p.drawRoundedRect(QRectF(2, 9, 20, 10.5), 1.2, 1.2);
            break;
        }
        case Symbol::docFill: {
            QPainterPath page;
            page.moveTo(5, 2);
            page.lineTo(14, 2);
            page.lineTo(19.5, 7.5);
            page.lineTo(19.5, 22);
            page.lineTo(5, 22);
            page.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawPath(page);
            QPainterPath corner;
            corner.moveTo(14, 2);
            corner.lineTo(14, 7.5);
            corner.lineTo(19.5, 7.5);
            corner.closeSubpath();
            p.setBrush(color.lighter(125));
            p.drawPath(corner);
            break;
        }
        case Symbol::house: {
            QPainterPath roof;
            roof.moveTo(3, 11.5);
            roof.lineTo(12, 3.5);
            roof.lineTo(21, 11.5);
            p.setPen(strokePen(color, 1.9));
            p.drawPath(roof);
            QPainterPath walls;
            walls.moveTo(5.5, 9.5);
            walls.lineTo(5.5, 20.5);
            walls.lineTo(18.5, 20.5);
            walls.lineTo(18.5, 9.5);
            p.drawPath(walls);
            p.drawRect(QRectF(10, 14, 4, 6.5));
            break;
        }
        case Symbol::magnifyingglass:
            p.setPen(strokePen(color, 2.1));
            p.drawEllipse(QPointF(10, 10), 6, 6);
            p.drawLine(QPointF(14.5, 14.5), QPointF(20.5, 20.5));
            break;
        case Symbol::ellipsisCircle:
            p.setPen(strokePen(color, 1.8));
            p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            for (qreal x : {7.5, 12.0, 16.5}) p.drawEllipse(QPointF(x, 12), 1.4, 1.4);
            break;
        case Symbol::ellipsis:
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            for (qreal x : {5.0, 12.0, 19.0}) p.drawEllipse(QPointF(x, 12), 1.9, 1.9);
            break;
        case Symbol::chevronBackward: {
            QPainterPath chevron;
            chevron.moveTo(15, 4);
            chevron.lineTo(7, 12);
            chevron.lineTo(15, 20);
            p.setPen(strokePen(color, 2.4));
            p.drawPath(chevron);
            break;
        }
        case Symbol::clockArrowCirclepath: {
            p.setPen(strokePen(color, 1.8));
            p.drawArc(QRectF(3, 3, 18, 18), 200 * 16, -310 * 16);
            QPainterPath head;
            head.moveTo(1.5, 9);
            head.lineTo(3.8, 12.6);
            head.lineTo(7, 10);
            p.drawPath(head);
            p.drawLine(QPointF(12, 7.5), QPointF(12, 12));
            p.drawLine(QPointF(12, 12), QPointF(15, 14));
            break;
        }
        case Symbol::displayAndArrowDown: {
            p.setPen(strokePen(color, 2.0));
            p.drawRoundedRect(QRectF(2.5, 3.5, 19, 13), 1.8, 1.8);
            drawStand(p, color, 16.5);
            p.setPen(strokePen(color, 1.8));
            p.drawLine(QPointF(12, 6.5), QPointF(12, 12.5));
            QPainterPath head;
            head.moveTo(9, 10);
            head.lineTo(12, 13);
            head.lineTo(15, 10);
            p.drawPath(head);
            break;
        }
        case Symbol::laptopAndIphone:
            p.setPen(strokePen(color, 1.6));
            p.drawRoundedRect(QRectF(2, 6, 13, 9), 1.2, 1.2);
            p.drawLine(QPointF(0.5, 17.5), QPointF(15, 17.5));
            p.drawRoundedRect(QRectF(16.5, 7, 6, 11), 1.5, 1.5);
            break;
        case Symbol::squareAndArrowUp: {
            p.setPen(strokePen(color, 1.2));
            QPainterPath tray;
            tray.moveTo(8.5, 9.5);
            tray.lineTo(5, 9.5);
            tray.lineTo(5, 22);
            tray.lineTo(19, 22);
            tray.lineTo(19, 9.5);
            tray.lineTo(15.5, 9.5);
            p.drawPath(tray);
            p.drawLine(QPointF(12, 2), QPointF(12, 15));
            QPainterPath head;
            head.moveTo(8.5, 5.5);
            head.lineTo(12, 2);
            head.lineTo(15.5, 5.5);
            p.drawPath(head);
            break;
        }
    }
}

}  // namespace

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color, qreal devicePixelRatio) {
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / box, size / box);
    draw(painter, symbol, color);
    return pixmap;
}

}  // namespace orbilane
