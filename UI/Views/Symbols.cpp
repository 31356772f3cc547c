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
    }
    return "";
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
