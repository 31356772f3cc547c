#pragma once
// The control panel: whether this computer's keyboard and mouse drive the device now, and the
// keys that give them back. It starts and stops nothing; the window closes it when the capture
// ends. Main thread only.

#include "UI/ControlCenter/ControlCenterViewModel.h"

#include <QWidget>

#include <memory>

class QLabel;

namespace orbilane::control_center {

// True while the input service captures for this device: one of its actions for the device
// (service id ending in ".mactoremoteinput") has a title with "stop" in any case.
bool isCapturing(const ControlCenterViewModel& model, const std::shared_ptr<Device>& device);

// A key label drawn as a keyboard key.
class KeyCap : public QWidget {
    Q_OBJECT
public:
    explicit KeyCap(const QString& label, QWidget* parent = nullptr);
    QString label() const { return label_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString label_;
};

class ControlPanelView : public QWidget {
    Q_OBJECT
public:
    ControlPanelView(std::shared_ptr<Device> device, ControlCenterViewModel& model, QWidget* parent = nullptr);

    bool showsCapturing() const { return capturing_; }
    // The status line as read, without its emphasis.
    QString statusText() const;

private:
    void refreshState();

    std::shared_ptr<Device> device_;
    ControlCenterViewModel& model_;
    QWidget* dot_ = nullptr;
    QLabel* status_ = nullptr;
    bool capturing_ = false;
    bool drawn_ = false;
};

}  // namespace orbilane::control_center
