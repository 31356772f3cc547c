#pragma once
// The picture of a viewed device's screen, and the input that goes back to it. Pointer events
// become phases at coordinates normalised to the video (0 ... 1 from its top-left corner),
// moves at most one per interval without losing the last; keys become text, special-key
// numbers or one unmodified character with modifiers. In pointer mode a click captures this
// desktop's pointer and keyboard (the local cursor hidden, the device's drawn) and Alt+Escape
// gives them back; in touch mode the view is captured for good and clicks are touches.
// Main thread.

#include "Platform/MainQueue.h"
#include "RemoteDisplay/FrameMailbox.h"

#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orbilane {

struct ViewerModifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    bool operator==(const ViewerModifiers&) const = default;
};

class RemoteDesktopView : public QWidget {
public:
    static constexpr double defaultMoveInterval = 1.0 / 90.0;

    explicit RemoteDesktopView(std::shared_ptr<MainQueue> queue, QWidget* parent = nullptr);
    ~RemoteDesktopView() override;

    std::function<void(const std::string& phase, double x, double y)> onPointer;
    std::function<void(double dx, double dy)> onScroll;
    std::function<void(const std::string& text)> onText;
    std::function<void(int specialKey, ViewerModifiers modifiers)> onSpecialKey;
    std::function<void(const std::string& text, ViewerModifiers modifiers)> onModifiedKey;
    std::function<void(bool captured)> onCaptureChanged;

    bool captured() const { return captured_; }
    // Captures or releases through the usual path (grabs, cursor, onCaptureChanged); nothing in
    // touch mode or when unchanged.
    void setCaptured(bool captured);
    // Lets go of the pointer and keyboard without reporting it (the window lost the focus; the
    // session reports).
    void dropCapture();

    bool touchMode() const { return touchMode_; }
    // Touch mode captures for good and keeps this desktop's cursor.
    void setTouchMode(bool touchMode);

    QSize videoSize() const { return videoSize_; }
    void setVideoSize(QSize size);
    double moveInterval() const { return moveInterval_; }
    void setMoveInterval(double seconds) { moveInterval_ = seconds > 0 ? seconds : defaultMoveInterval; }

    // The device's cursor; an image without size keeps the previous one.
    void setRemoteCursor(const std::optional<QImage>& image, QPointF hotSpot, bool visible);
    bool cursorLayerShown() const { return cursorShown_; }
    QRectF cursorLayerRect() const { return cursorRect_; }

    // The picture to paint, from the decoder's mailbox; the previous one goes back to it.
    void showPicture(DecodedPicture picture, const std::shared_ptr<FrameMailbox>& mailbox);
    std::uint64_t shownSequence() const { return picture_ ? picture_->sequence : 0; }

    // The largest rectangle of the video's shape inside the view, centred; the bounds while
    // the size is unknown.
    QRectF videoRect() const;
    std::optional<QPointF> normalized(QPointF point) const;

    // Qt key → the protocol's special-key number (Backspace 1 ... F12 32).
    static std::optional<int> specialKey(int qtKey);
    // What a key typed with Control, Alt or Super means without them, lower-cased.
    static std::string unmodifiedText(quint32 keysym, int qtKey, const QString& text);

protected:
    bool event(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void sendMove(double x, double y);
    void flushMove();
    void moveCursorLayer(double x, double y);
    void updateCursorShown();
    void confine(QPointF point);
    void applyGrabs(bool grab);

    std::shared_ptr<MainQueue> queue_;
    bool captured_ = false;
    bool touchMode_ = false;
    QSize videoSize_;
    double moveInterval_ = defaultMoveInterval;
    std::optional<MainQueue::Clock::time_point> lastMoveSentAt_;
    std::optional<QPointF> pendingMove_;
    std::shared_ptr<ScheduledCall> moveFlush_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QImage cursorImage_;
    QPointF cursorHotSpot_;
    bool remoteCursorVisible_ = true;
    bool cursorShown_ = false;
    QRectF cursorRect_;

    std::optional<DecodedPicture> picture_;
    QImage pictureImage_;
    std::weak_ptr<FrameMailbox> pictureMailbox_;
};

}  // namespace orbilane
