#pragma once
// The notice shown while this desktop's input goes to a device: a small dark translucent
// panel near the top of the primary screen that never takes focus or input.

#include "Services/RemoteInput/CaptureHud.h"

#include <QWidget>

#include <memory>

class QLabel;

namespace orbilane {

class CaptureHudPanel : public QWidget {
public:
    static constexpr int width = 400;
    static constexpr int height = 100;
    static constexpr int topMargin = 50;

    explicit CaptureHudPanel(const QString& deviceName);
    void placeOnPrimaryScreen();

protected:
    void paintEvent(QPaintEvent* event) override;
};

class CaptureHudWindow final : public CaptureHud {
public:
    CaptureHudWindow();
    ~CaptureHudWindow() override;
    void show(const std::string& deviceName) override;
    void hide() override;

    CaptureHudPanel* panel() const { return panel_.get(); }

private:
    std::unique_ptr<CaptureHudPanel> panel_;
};

}  // namespace orbilane
