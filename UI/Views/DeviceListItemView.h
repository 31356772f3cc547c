#pragma once
// A device row of the preferences' service table: picture, name, "type - status", the
// Pair/Unpair button and an information button that opens the device information over the
// row's window. Without a device it is the row of the defaults for all devices.

#include "Core/Devices/Device.h"
#include "UI/Controllers/DeviceInfoWindowController.h"

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QToolButton;

namespace orbilane {

class ElidedLabel;

class DeviceListItemView : public QWidget {
    Q_OBJECT

public:
    explicit DeviceListItemView(QWidget* parent = nullptr);

    const std::shared_ptr<Device>& device() const { return device_; }
    void setDevice(std::shared_ptr<Device> device);
    void setDefaultTextString(const QString& text);
    void setDefaultInfoString(const QString& text);
    void setDefaultImage(const QIcon& image);

    ElidedLabel* textField() const { return text_; }
    QLabel* infoLabel() const { return info_; }
    QLabel* imageView() const { return image_; }
    QPushButton* actionButton() const { return action_; }
    QToolButton* infoButton() const { return infoButton_; }
    // The information window opened by the info button, while it is open.
    DeviceInfoWindowController* infoWindow() const { return infoWindow_; }

    void actionButtonAction();
    void showDeviceInfo();

private:
    void updateInfo();

    std::shared_ptr<Device> device_;
    QString defaultText_;
    QString defaultInfo_;
    QIcon defaultImage_;
    QLabel* image_ = nullptr;
    ElidedLabel* text_ = nullptr;
    QLabel* info_ = nullptr;
    QPushButton* action_ = nullptr;
    QToolButton* infoButton_ = nullptr;
    QPointer<DeviceInfoWindowController> infoWindow_;
};

}  // namespace orbilane
