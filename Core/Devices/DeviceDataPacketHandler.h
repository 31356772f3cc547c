#pragma once
// Gets a device's received packets. Light on purpose: services include it, and it must not
// pull in links, sockets or TLS.

#include <memory>

namespace orbilane {

class Connection;
class DataPacket;
class Device;

class DeviceDataPacketHandler {
public:
    virtual ~DeviceDataPacketHandler() = default;
    // True when the packet was taken.
    virtual bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                  const std::shared_ptr<Connection>& connection) = 0;
};

}  // namespace orbilane
