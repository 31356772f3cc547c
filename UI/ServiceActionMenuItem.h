#pragma once
// A menu item that performs one service action for one device, made only by DeviceMenu.

#include "Core/Devices/Service.h"

#include <QAction>

namespace orbilane {

class ServiceActionMenuItem final : public QAction {
    Q_OBJECT

public:
    ServiceActionMenuItem(ServiceAction serviceAction, QObject* parent);

    const ServiceAction& serviceAction() const { return serviceAction_; }
    // The item's action: runs the service action while its device is still paired.
    void performServiceAction();

private:
    const ServiceAction serviceAction_;
};

}  // namespace orbilane
