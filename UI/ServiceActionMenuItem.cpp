#include "UI/ServiceActionMenuItem.h"

#include "Core/Devices/Device.h"
#include "UI/MenuText.h"

namespace orbilane {

ServiceActionMenuItem::ServiceActionMenuItem(ServiceAction serviceAction, QObject* parent)
    : QAction(menuSafeText(serviceAction.title), parent), serviceAction_(std::move(serviceAction)) {
    connect(this, &QAction::triggered, this, [this] { performServiceAction(); });
}

void ServiceActionMenuItem::performServiceAction() {
    const auto& action = serviceAction_;
    if (!action.device || !action.service || action.device->pairingStatus() != PairingStatus::Paired) return;
    action.service->performAction(action.id, action.device);
}

}  // namespace orbilane
