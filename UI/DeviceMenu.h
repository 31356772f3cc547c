#pragma once
// A menu of the service actions a paired device offers, grouped by action group with a
// separator after each group; the run-command service's action becomes a submenu of the
// device's commands. Made in code only.

#include "Core/Devices/Device.h"

#include <QMenu>

#include <memory>

namespace orbilane {

class DeviceMenu final : public QMenu {
    Q_OBJECT

public:
    static constexpr const char* runCommandServiceId = "org.zentrovia.services.runcommand";

    explicit DeviceMenu(std::shared_ptr<Device> device, QWidget* parent = nullptr);

    const std::shared_ptr<Device>& device() const { return device_; }

private:
    void addRunCommandMenu(const ServiceAction& action);

    const std::shared_ptr<Device> device_;
};

}  // namespace orbilane
