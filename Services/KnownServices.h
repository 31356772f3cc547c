#pragma once
// The program's fourteen device services in registration order, with the ids and capability
// sets each service takes as its constants. Adding a service is one line here and a folder of
// its own under Services/.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

struct ServiceDescriptor {
    const char* name;
    const char* serviceId;
    std::set<std::string> incomingCapabilities;
    std::set<std::string> outgoingCapabilities;
};

const std::vector<ServiceDescriptor>& knownServices();
// The descriptor with this id; aborts on an unknown id (a programming error).
const ServiceDescriptor& knownService(std::string_view serviceId);

}  // namespace orbilane
