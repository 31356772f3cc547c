#pragma once
// A host described by plain fields, for code that needs only the host's identity: a laptop
// with no capabilities unless the test says otherwise.

#include "Core/Configuration/HostConfiguration.h"

#include <set>
#include <string>

namespace orbilane::testing {

class StubHostConfiguration final : public HostConfiguration {
public:
    std::string name = "Test Laptop";
    DeviceType type = DeviceType::Laptop;
    std::string id = "host_0123456789abcdef";
    std::set<std::string> incoming;
    std::set<std::string> outgoing;

    std::string hostDeviceName() const override { return name; }
    DeviceType hostDeviceType() const override { return type; }
    std::string hostDeviceId() const override { return id; }
    std::set<std::string> incomingCapabilities() const override { return incoming; }
    std::set<std::string> outgoingCapabilities() const override { return outgoing; }
};

}  // namespace orbilane::testing
