#include "Core/Payload/PayloadPortRegistry.h"

#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

#include <algorithm>
#include <mutex>

namespace orbilane {

namespace {

struct Registry {
    std::mutex lock;
    std::vector<std::uint16_t> usedPorts;
};

Registry& registry() {
    // Never destroyed: uploads may release ports while statics are torn down at exit.
    static Registry* instance = new Registry;
    return *instance;
}

void announce(std::uint16_t port) {
    NotificationCenter::defaultCenter().post(PayloadPortRegistry::portReleaseNotification, nullptr, port);
}

}  // namespace

bool PayloadPortRegistry::isPortUsed(std::uint16_t port) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    return std::find(r.usedPorts.begin(), r.usedPorts.end(), port) != r.usedPorts.end();
}

void PayloadPortRegistry::usePort(std::uint16_t port) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (std::find(r.usedPorts.begin(), r.usedPorts.end(), port) == r.usedPorts.end()) r.usedPorts.push_back(port);
}

void PayloadPortRegistry::releasePort(std::uint16_t port) {
    Registry& r = registry();
    {
        std::lock_guard guard(r.lock);
        auto it = std::find(r.usedPorts.begin(), r.usedPorts.end(), port);
        if (it == r.usedPorts.end()) return;
        r.usedPorts.erase(it);
    }
    // Outside the lock: observers may take a port at once.
    if (auto main = MainQueue::main()) {
        main->post([port] { announce(port); });
    } else {
        announce(port);
    }
}

std::vector<std::uint16_t> PayloadPortRegistry::usedPorts() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    return r.usedPorts;
}

}  // namespace orbilane
