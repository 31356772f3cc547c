#pragma once
// A panel with a translucent tint and rounded corners behind its content: notices and the
// verification code sit on one.

#include <QColor>
#include <QWidget>

namespace orbilane {

class TintedBox : public QWidget {
    Q_OBJECT

public:
    TintedBox(QColor tint, qreal cornerRadius, QWidget* parent = nullptr);

    const QColor& tint() const { return tint_; }
    void setTint(const QColor& tint);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor tint_;
    qreal cornerRadius_;
};

}  // namespace orbilane
