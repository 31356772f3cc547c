#pragma once
// The program's fourteen device services in registration order, with the ids and capability
// sets each service takes as its constants. Adding a service is one line here and a folder of
// its own under Services/; the line's `make` is what registers it in the program. A line
// without one is a slot for a service not built yet.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

class Service;

struct ServiceDescriptor {
    const char* name;
    const char* serviceId;
    std::set<std::string> incomingCapabilities;
    std::set<std::string> outgoingCapabilities;
    // Creates the service in its initial state; none while the service is not built.
    std::function<std::shared_ptr<Service>()> make = nullptr;
};

const std::vector<ServiceDescriptor>& knownServices();
// The descriptor with this id; aborts on an unknown id (a programming error).
const ServiceDescriptor& knownService(std::string_view serviceId);

}  // namespace orbilane
