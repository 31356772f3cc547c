#include "UI/RemoteDesktop/RemoteDesktopView.h"

#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace orbilane {

namespace {

// The arrow drawn for the device until it sends a cursor of its own.
const QImage& arrowImage() {
    static const QImage image = [] {
        QImage arrow(12, 19, QImage::Format_ARGB32_Premultiplied);
        arrow.fill(Qt::transparent);
        QPainter painter(&arrow);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.moveTo(0.5, 0.5);
        path.lineTo(0.5, 16.5);
        path.lineTo(4.5, 12.5);
        path.lineTo(7.5, 18.5);
        path.lineTo(9.5, 17.5);
        path.lineTo(6.5, 11.5);
        path.lineTo(11.5, 11.5);
        path.closeSubpath();
        painter.fillPath(path, Qt::black);
        painter.setPen(QPen(Qt::white, 1));
        painter.drawPath(path);
        return arrow;
    }();
    return image;
}

QRectF fitInside(QSizeF content, QRectF bounds) {
    if (content.width() <= 0 || content.height() <= 0 || bounds.width() <= 0 || bounds.height() <= 0) return bounds;
    const double scale = std::min(bounds.width() / content.width(), bounds.height() / content.height());
    const QSizeF size = content * scale;
    return QRectF(bounds.left() + (bounds.width() - size.width()) / 2, bounds.top() + (bounds.height() - size.height()) / 2,
                  size.width(), size.height());
}

ViewerModifiers modifiersOf(Qt::KeyboardModifiers modifiers) {
    return ViewerModifiers{modifiers.testFlag(Qt::ControlModifier), modifiers.testFlag(Qt::AltModifier),
                           modifiers.testFlag(Qt::ShiftModifier), modifiers.testFlag(Qt::MetaModifier)};
}

}  // namespace

RemoteDesktopView::RemoteDesktopView(std::shared_ptr<MainQueue> queue, QWidget* parent)
    : QWidget(parent), queue_(std::move(queue)) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    cursorImage_ = arrowImage();
    cursorHotSpot_ = QPointF(1, 1);
}

RemoteDesktopView::~RemoteDesktopView() {
    *alive_ = false;
    if (moveFlush_) moveFlush_->cancel();
    if (captured_ && !touchMode_) applyGrabs(false);
}

void RemoteDesktopView::setVideoSize(QSize size) {
    videoSize_ = size;
    update();
}

QRectF RemoteDesktopView::videoRect() const {
    const QRectF bounds(0, 0, width(), height());
    if (videoSize_.width() <= 0 || videoSize_.height() <= 0) return bounds;
    return fitInside(QSizeF(videoSize_), bounds);
}

std::optional<QPointF> RemoteDesktopView::normalized(QPointF point) const {
    const QRectF r = videoRect();
    if (r.width() <= 0 || r.height() <= 0) return std::nullopt;
    const double x = (point.x() - r.left()) / r.width();
    const double y = (point.y() - r.top()) / r.height();
    if (x < 0 || x > 1 || y < 0 || y > 1) return std::nullopt;
    return QPointF(x, y);
}

void RemoteDesktopView::showPicture(DecodedPicture picture, const std::shared_ptr<FrameMailbox>& mailbox) {
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.pixels.size() < static_cast<std::size_t>(picture.stride) * static_cast<std::size_t>(picture.height)) {
        return;
    }
    if (picture_) {
        if (auto previous = pictureMailbox_.lock()) previous->recycle(std::move(*picture_));
    }
    picture_ = std::move(picture);
    pictureMailbox_ = mailbox;
    // The image borrows the picture's pixels; both are replaced together.
    pictureImage_ = QImage(picture_->pixels.data(), picture_->width, picture_->height, picture_->stride,
                           QImage::Format_RGB32);
    update();
}

void RemoteDesktopView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!pictureImage_.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(fitInside(QSizeF(pictureImage_.size()), QRectF(rect())), pictureImage_);
    }
    if (cursorShown_ && !cursorImage_.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(cursorRect_, cursorImage_);
    }
}

// ---- Capture

void RemoteDesktopView::applyGrabs(bool grab) {
    if (grab) {
        setCursor(Qt::BlankCursor);
        grabMouse(Qt::BlankCursor);
        grabKeyboard();
    } else {
        releaseKeyboard();
        releaseMouse();
        unsetCursor();
    }
}

void RemoteDesktopView::setCaptured(bool captured) {
    if (touchMode_ || captured_ == captured) return;
    captured_ = captured;
    applyGrabs(captured);
    updateCursorShown();
    if (onCaptureChanged) onCaptureChanged(captured);
}

void RemoteDesktopView::dropCapture() {
    if (touchMode_ || !captured_) return;
    captured_ = false;
    applyGrabs(false);
    updateCursorShown();
}

void RemoteDesktopView::setTouchMode(bool touchMode) {
    if (touchMode && captured_ && !touchMode_) applyGrabs(false);
    touchMode_ = touchMode;
    if (touchMode) {
        captured_ = true;
        unsetCursor();
    }
    updateCursorShown();
}

void RemoteDesktopView::updateCursorShown() {
    const bool shown = !touchMode_ && captured_ && remoteCursorVisible_;
    if (shown == cursorShown_) return;
    cursorShown_ = shown;
    update();
}

void RemoteDesktopView::setRemoteCursor(const std::optional<QImage>& image, QPointF hotSpot, bool visible) {
    if (image && image->width() > 0 && image->height() > 0) {
        cursorImage_ = *image;
        cursorHotSpot_ = hotSpot;
    }
    remoteCursorVisible_ = visible;
    updateCursorShown();
}

void RemoteDesktopView::moveCursorLayer(double x, double y) {
    if (touchMode_) return;
    const QRectF r = videoRect();
    if (r.width() <= 0 || r.height() <= 0) return;
    const double px = r.left() + x * r.width();
    const double py = r.top() + y * r.height();
    const double s = videoSize_.width() > 0 ? r.width() / videoSize_.width() : 1.0;
    const QRectF before = cursorRect_;
    cursorRect_ = QRectF(px - s * cursorHotSpot_.x(), py - s * cursorHotSpot_.y(), s * cursorImage_.width(),
                         s * cursorImage_.height());
    if (cursorShown_) update(before.toAlignedRect().united(cursorRect_.toAlignedRect()).adjusted(-1, -1, 1, 1));
}

// Keeps the pointer over the picture while it is captured.
void RemoteDesktopView::confine(QPointF point) {
    if (!captured_ || touchMode_ || !window()) return;
    const QRectF r = videoRect();
    if (r.width() <= 2 || r.height() <= 2 || r.contains(point)) return;
    const QPointF clamped(std::clamp(point.x(), r.left() + 1, r.right() - 1), std::clamp(point.y(), r.top() + 1, r.bottom() - 1));
    QCursor::setPos(mapToGlobal(clamped.toPoint()));
}

// ---- Pointer

void RemoteDesktopView::sendMove(double x, double y) {
    const auto now = queue_->now();
    const auto interval = std::chrono::duration_cast<MainQueue::Duration>(std::chrono::duration<double>(moveInterval_));
    const auto elapsed = lastMoveSentAt_ ? now - *lastMoveSentAt_ : interval;
    if (elapsed >= interval) {
        lastMoveSentAt_ = now;
        pendingMove_.reset();
        if (onPointer) onPointer("move", x, y);
        return;
    }
    pendingMove_ = QPointF(x, y);
    if (moveFlush_ && moveFlush_->isPending()) return;
    const auto wait = std::max<MainQueue::Duration>(interval - elapsed, std::chrono::milliseconds(1));
    std::weak_ptr<bool> alive = alive_;
    moveFlush_ = queue_->postAfter(wait, [this, alive] {
        if (auto living = alive.lock(); living && *living) flushMove();
    });
}

void RemoteDesktopView::flushMove() {
    if (!pendingMove_) return;
    const QPointF move = *pendingMove_;
    pendingMove_.reset();
    lastMoveSentAt_ = queue_->now();
    if (onPointer) onPointer("move", move.x(), move.y());
}

void RemoteDesktopView::mousePressEvent(QMouseEvent* event) {
    if (!captured_) {
        if (event->button() == Qt::LeftButton) {
            setCaptured(true);
            setFocus(Qt::MouseFocusReason);
        }
        return;
    }
    if (touchMode_) setFocus(Qt::MouseFocusReason);
    auto point = normalized(event->position());
    if (!point) return;
    if (event->button() == Qt::LeftButton) {
        moveCursorLayer(point->x(), point->y());
        if (onPointer) onPointer("down", point->x(), point->y());
    } else if (event->button() == Qt::RightButton) {
        moveCursorLayer(point->x(), point->y());
        if (onPointer) onPointer("rightClick", point->x(), point->y());
    }
}

void RemoteDesktopView::mouseReleaseEvent(QMouseEvent* event) {
    if (!captured_ || event->button() != Qt::LeftButton) return;
    auto point = normalized(event->position());
    if (!point) return;
    moveCursorLayer(point->x(), point->y());
    if (onPointer) onPointer("up", point->x(), point->y());
}

void RemoteDesktopView::mouseMoveEvent(QMouseEvent* event) {
    if (!captured_) return;
    const bool dragging = event->buttons().testFlag(Qt::LeftButton);
    if (!dragging && touchMode_) return;
    confine(event->position());
    auto point = normalized(event->position());
    if (!point) return;
    moveCursorLayer(point->x(), point->y());
    sendMove(point->x(), point->y());
}

void RemoteDesktopView::wheelEvent(QWheelEvent* event) {
    if (!captured_) return;
    const QPoint pixels = event->pixelDelta();
    const QPointF delta = pixels.isNull() ? QPointF(event->angleDelta()) : QPointF(pixels);
    if (onScroll) onScroll(delta.x(), delta.y());
    event->accept();
}

// ---- Keys

std::optional<int> RemoteDesktopView::specialKey(int qtKey) {
    switch (qtKey) {
        case Qt::Key_Backspace: return 1;
        case Qt::Key_Tab:
        case Qt::Key_Backtab: return 2;
        case Qt::Key_Left: return 4;
        case Qt::Key_Up: return 5;
        case Qt::Key_Right: return 6;
        case Qt::Key_Down: return 7;
        case Qt::Key_PageUp: return 8;
        case Qt::Key_PageDown: return 9;
        case Qt::Key_Home: return 10;
        case Qt::Key_End: return 11;
        case Qt::Key_Return: return 12;
        case Qt::Key_Delete: return 13;
        case Qt::Key_Escape: return 14;
        default: break;
    }
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) return 21 + (qtKey - Qt::Key_F1);
    return std::nullopt;
}

std::string RemoteDesktopView::unmodifiedText(quint32 keysym, int qtKey, const QString& text) {
    char32_t code = 0;
    if (keysym >= 0x20 && keysym <= 0xff && keysym != 0x7f) {
        code = keysym;  // Latin-1 keysyms are their code points
    } else if ((keysym & 0xff000000u) == 0x01000000u) {
        code = keysym & 0x00ffffffu;
    } else if (keysym == 0 && qtKey >= 0x20 && qtKey <= 0xff) {
        code = static_cast<char32_t>(qtKey);
    } else if (keysym == 0 && text.size() > 0) {
        const auto codes = text.toUcs4();
        if (codes.size() == 1) code = codes[0];
    }
    if (code < 0x20 || code == 0x7f || (code >= 0x80 && code < 0xa0) || code > 0x10ffff) return {};
    return QString::fromUcs4(&code, 1).toLower().toStdString();
}

bool RemoteDesktopView::event(QEvent* event) {
    // Alt+Escape and the device's own shortcuts are ours while captured, not the window's.
    if (event->type() == QEvent::ShortcutOverride && captured_) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

bool RemoteDesktopView::focusNextPrevChild(bool) { return false; }

void RemoteDesktopView::keyPressEvent(QKeyEvent* event) {
    const auto modifiers = event->modifiers();
    if (event->key() == Qt::Key_Escape && modifiers.testFlag(Qt::AltModifier)) {
        setCaptured(false);
        return;
    }
    if (!captured_) {
        QWidget::keyPressEvent(event);
        return;
    }
    const ViewerModifiers held = modifiersOf(modifiers);
    if (auto special = specialKey(event->key())) {
        if (onSpecialKey) onSpecialKey(*special, held);
        return;
    }
    if (held.ctrl || held.alt || held.super) {
        const auto text = unmodifiedText(event->nativeVirtualKey(), event->key(), event->text());
        if (!text.empty() && onModifiedKey) onModifiedKey(text, held);
        return;
    }
    QString typed;
    for (char32_t code : event->text().toUcs4()) {
        if (code < 32 || code == 127) continue;
        typed += QString::fromUcs4(&code, 1);
    }
    if (!typed.isEmpty() && onText) onText(typed.toStdString());
}

}  // namespace orbilane
