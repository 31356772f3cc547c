#pragma once
// The device information window shown over the preferences' service table: picture, name,
// "type - Reachable", id and both fingerprints, with "-" for what is missing. It shows what
// it read when filled and does not follow the device afterwards.

#include "Core/Devices/Device.h"

#include <QDialog>

#include <memory>

class QLabel;

namespace orbilane {

class DeviceInfoWindowController : public QDialog {
    Q_OBJECT

public:
    explicit DeviceInfoWindowController(std::shared_ptr<Device> device, QWidget* parent = nullptr);

    const std::shared_ptr<Device>& device() const { return device_; }
    QLabel* deviceTypeImage() const { return image_; }
    QLabel* deviceNameLabel() const { return name_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* deviceIDLabel() const { return id_; }
    QLabel* localCertificateLabel() const { return local_; }
    QLabel* remoteCertificateLabel() const { return remote_; }

    void updateInfo();

private:
    std::shared_ptr<Device> device_;
    QLabel* image_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* id_ = nullptr;
    QLabel* local_ = nullptr;
    QLabel* remote_ = nullptr;
};

}  // namespace orbilane
