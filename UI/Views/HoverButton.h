#pragma once
// A push button that tells two handlers when the pointer enters and leaves it, whatever
// window is active. Without handlers it is a plain button.

#include <QPushButton>

#include <functional>

namespace orbilane {

class HoverButton : public QPushButton {
    Q_OBJECT

public:
    using Handler = std::function<void(QEvent* event, HoverButton* button)>;

    explicit HoverButton(const QString& text = QString(), QWidget* parent = nullptr);

    Handler mouseEnteredHandler;
    Handler mouseExitedHandler;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

}  // namespace orbilane
