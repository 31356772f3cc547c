#pragma once
// A small progress window: a title, an optional image, a spinner and a cancel button whose
// hint fades in while the pointer is over it. Dismissing it (the caller when the work is done,
// or the cancel button) runs the handler once and closes the window.

#include <QWidget>

#include <functional>

class QGraphicsOpacityEffect;
class QLabel;
class QProgressBar;
class QPropertyAnimation;

namespace orbilane {

class HoverButton;

class LoadingWindowController : public QWidget {
    Q_OBJECT

public:
    using DismissHandler = std::function<void(LoadingWindowController*)>;

    explicit LoadingWindowController(QWidget* parent = nullptr);

    DismissHandler dismissHandler;

    QLabel* titleLabel() const { return title_; }
    QLabel* hintLabel() const { return hint_; }
    QLabel* imageView() const { return image_; }
    HoverButton* cancelButton() const { return cancel_; }
    QProgressBar* progressIndicator() const { return progress_; }
    // The hint's opacity now, and where it is heading.
    double hintOpacity() const;
    double hintOpacityTarget() const;

    void showWindow();
    // Runs the handler (the first time only) and closes the window.
    void dismissController();

private:
    void fadeHint(double to);

    QLabel* title_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* image_ = nullptr;
    HoverButton* cancel_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QGraphicsOpacityEffect* hintOpacity_ = nullptr;
    QPropertyAnimation* hintFade_ = nullptr;
    bool dismissed_ = false;
};

}  // namespace orbilane
