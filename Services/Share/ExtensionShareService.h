#pragma once
// What the tray program's hand-off asks of the share service: send one shared item to a
// device, and count the hand-off's uploads until the last one ends. The share service
// implements it; the hand-off finds it among the registered services.

#include "Core/Devices/Device.h"
#include "Core/Utils/Url.h"
#include "Services/Share/PendingExtensionUploads.h"

#include <memory>
#include <string>

namespace orbilane {

enum class ExtensionShareResult {
    fileUploadQueued,    // a file packet with its payload went to the device
    sentWithoutPayload,  // a link went as a "url" packet
    skipped,             // nothing was sent: device not paired and reachable, a folder, a file it cannot read
};

class ExtensionShareService {
public:
    virtual ~ExtensionShareService() = default;

    virtual ExtensionShareResult shareFromExtension(const Url& url, const std::shared_ptr<Device>& device) = 0;
    // True when the text went to the device (it is paired and reachable).
    virtual bool shareFromExtension(const std::string& text, const std::shared_ptr<Device>& device) = 0;
    // The service counts each ended share upload to a device into this table
    // (uploadEnded); the table reports the hand-off's status once its last upload has ended.
    virtual PendingExtensionUploads& pendingExtensionUploads() = 0;
};

}  // namespace orbilane
