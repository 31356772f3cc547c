#pragma once
// A one-line label that cuts its text with an ellipsis (at the end unless told otherwise) when
// it is narrower than the text. The text is drawn as it stands, never as markup.

#include <QFrame>
#include <QString>

namespace orbilane {

class ElidedLabel : public QFrame {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    void setElideMode(Qt::TextElideMode mode);
    // The text as drawn at the current width.
    QString displayedText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    Qt::TextElideMode elideMode_ = Qt::ElideRight;
};

}  // namespace orbilane
