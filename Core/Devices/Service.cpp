#include "Core/Devices/Service.h"

#include "Core/Devices/Device.h"

namespace orbilane {

void ServiceAction::perform() const {
    if (!service || !device || device->pairingStatus() != PairingStatus::Paired) return;
    service->performAction(id, device);
}

}  // namespace orbilane
