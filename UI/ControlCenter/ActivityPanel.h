#pragma once
// The activity list of the right-hand column: the program's activity log, newest first, one row
// per entry with a dot coloured by kind, the wrapping text and the time. It only reads the log.
// However many entries arrive in one turn of the event loop, it draws the list once after it.
// Main thread only.

#include "Platform/ObserverToken.h"
#include "Services/ActivityLog.h"
#include "UI/ControlCenter/Components.h"

#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace orbilane::control_center {

// The dot colour of an entry's kind.
QColor activityKindColor(ActivityLog::Kind kind);

// Plain text that wraps at word boundaries, and inside a word too long for a line.
class WrappedText : public QWidget {
    Q_OBJECT
public:
    WrappedText(const QString& text, const QFont& font, const QColor& color, double extraLineSpacing,
                QWidget* parent = nullptr);
    QString text() const { return text_; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out `width` wide; with a painter, draws it too. Returns the height.
    int layOut(int width, QPainter* painter) const;

    QString text_;
    QColor color_;
    double extraLineSpacing_;
};

class ActivityPanelView : public QWidget {
    Q_OBJECT
public:
    explicit ActivityPanelView(QWidget* parent = nullptr);

    // How often the list has been drawn.
    int fills() const { return fills_; }

private:
    void fill();

    QVBoxLayout* column_ = nullptr;
    QWidget* content_ = nullptr;
    int fills_ = 0;
    DeferredCall fillLater_;
    ObserverToken observation_;
};

}  // namespace orbilane::control_center
