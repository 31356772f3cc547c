#include "FakeLogind.h"

#include "Platform/LogindSleepMonitor.h"

namespace orbilane::testing {

FakeLogind::FakeLogind(const std::string& address) : service_(address, LogindSleepMonitor::service) {
    if (!service_.ready()) return;
    manager_ = service_.add(LogindSleepMonitor::path,
                            {DBusInterface(LogindSleepMonitor::interface).signal(LogindSleepMonitor::member, "b")});
}

void FakeLogind::prepareForSleep(bool sleeping) {
    if (manager_) manager_->emitSignal(LogindSleepMonitor::interface, LogindSleepMonitor::member, {sleeping});
}

}  // namespace orbilane::testing
