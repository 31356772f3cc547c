#pragma once
// The window that rings for a device looking for this one: frameless, above other windows, a
// translucent rounded panel with a ringing phone, "Find My Device", "<name> is looking for this
// device" and a "Stop Ringing" button. It follows the desktop's light or dark palette,
// checked on palette changes and every second while shown. It can be dragged anywhere on it.
// The button and every way of closing it (window manager, Alt+F4, Escape) ask to stop.

#include <QPoint>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QTimer;

namespace orbilane {

class FindMyDeviceWindow final : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 400;
    static constexpr int height = 220;

    explicit FindMyDeviceWindow(const QString& initiatorName, QWidget* parent = nullptr);

    // Runs once, on the button or when the user closes the window.
    void setStopRequested(std::function<void()> stopRequested) { stopRequested_ = std::move(stopRequested); }
    // Closes without asking to stop.
    void dismiss();

    bool isDark() const { return dark_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    QPushButton* stopButton() const { return button_; }

    // Light or dark as the palette's window colour says.
    static bool paletteIsDark(const QPalette& palette);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void updateAppearance();
    void requestStop();

    QLabel* icon_;
    QLabel* title_;
    QLabel* subtitle_;
    QPushButton* button_;
    QTimer* tick_;
    bool dark_ = false;
    bool dismissing_ = false;
    std::optional<QPoint> dragOffset_;
    std::function<void()> stopRequested_;
};

}  // namespace orbilane
