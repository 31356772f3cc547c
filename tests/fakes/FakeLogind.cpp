#include "FakeLogind.h"

#include "Platform/LogindSleepMonitor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace orbilane::testing {

FakeLogind::FakeLogind(const std::string& address) : service_(address, LogindSleepMonitor::service) {
    if (!service_.ready()) return;
    manager_ = service_.add(
        LogindSleepMonitor::path,
        {DBusInterface(LogindSleepMonitor::interface)
             .signal(LogindSleepMonitor::member, "b")
             .method("Inhibit", "ssss", "h", [this](DBusMethodInvocation call) {
                 auto args = readDBusArgs<std::string, std::string, std::string, std::string>(call.args());
                 int fds[2];
                 if (!args || pipe2(fds, O_CLOEXEC) != 0) {
                     call.reply();
                     return;
                 }
                 {
                     std::lock_guard lock(mutex_);
                     auto& [what, who, why, mode] = *args;
                     inhibitors_.push_back({what, who, why, mode, fds[0]});
                 }
                 call.reply({DBusValue(DBusUnixFd::adopt(fds[1]))});
             })});
}

FakeLogind::~FakeLogind() {
    for (auto& inhibitor : inhibitors_) close(inhibitor.readEnd);
}

void FakeLogind::prepareForSleep(bool sleeping) {
    if (manager_) manager_->emitSignal(LogindSleepMonitor::interface, LogindSleepMonitor::member, {sleeping});
}

std::vector<FakeLogind::Inhibitor> FakeLogind::inhibitors() const {
    std::lock_guard lock(mutex_);
    return inhibitors_;
}

bool FakeLogind::held(const Inhibitor& inhibitor) {
    pollfd p{inhibitor.readEnd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

}  // namespace orbilane::testing
