#pragma once
// One row of the device list: the type symbol in a bubble (hovering shows an info mark and a
// click opens the device information), the name, a status line with the type, reachability
// and transport icons (LAN, relay, Bluetooth LE, in that order), and the pair button. A double
// click anywhere opens the device information. The device's texts are plain, on one line.

#include "Core/Devices/Device.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;

namespace orbilane {

class ElidedLabel;

class DeviceRowView : public QWidget {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> onPairTap;
        std::function<void()> onUnpairTap;
        std::function<void()> onInfoTap;
    };

    DeviceRowView(std::shared_ptr<Device> device, Actions actions, QWidget* parent = nullptr);

    const std::shared_ptr<Device>& device() const { return device_; }
    QPushButton* pairButton() const { return pairButton_; }
    ElidedLabel* nameLabel() const { return name_; }
    // The status line's words, in order ("Phone", "•", "reachable").
    QStringList statusWords() const;
    // The transport icons' tooltips, in order.
    QStringList transportTips() const;
    QWidget* bubble() const { return bubble_; }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    std::shared_ptr<Device> device_;
    Actions actions_;
    QWidget* bubble_ = nullptr;
    ElidedLabel* name_ = nullptr;
    std::vector<QLabel*> statusWords_;
    std::vector<QLabel*> transportIcons_;
    QPushButton* pairButton_ = nullptr;
};

}  // namespace orbilane
