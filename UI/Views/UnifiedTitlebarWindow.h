#pragma once
// A window that shows its title in a label of its own layout as well as in the window
// manager's title bar, keeping the label equal to the title.

#include <QPointer>
#include <QWidget>

class QLabel;

namespace orbilane {

class UnifiedTitlebarWindow : public QWidget {
    Q_OBJECT

public:
    explicit UnifiedTitlebarWindow(QWidget* parent = nullptr);

    QLabel* titleLabel() const { return titleLabel_; }
    // The label that follows the title; none leaves the title in the title bar alone.
    void setTitleLabel(QLabel* label);

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void updateTitleLabel();

    QPointer<QLabel> titleLabel_;
};

}  // namespace orbilane
