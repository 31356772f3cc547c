#include "Platform/RemoteCommandCenter.h"

namespace orbilane {

void RemoteCommandCenter::removeHandlers(RemoteCommand command) { handlers_[index(command)].clear(); }

void RemoteCommandCenter::addHandler(RemoteCommand command, RemoteCommandHandler handler) {
    if (handler) handlers_[index(command)].push_back(std::move(handler));
}

std::size_t RemoteCommandCenter::handlerCount(RemoteCommand command) const { return handlers_[index(command)].size(); }

void RemoteCommandCenter::setEnabled(RemoteCommand command, bool enabled) {
    if (enabled_[index(command)] == enabled) return;
    enabled_[index(command)] = enabled;
    enabledChanged(command, enabled);
}

bool RemoteCommandCenter::isEnabled(RemoteCommand command) const { return enabled_[index(command)]; }

RemoteCommandStatus RemoteCommandCenter::perform(const RemoteCommandEvent& event) {
    const auto& list = handlers_[index(event.command)];
    if (list.empty()) return RemoteCommandStatus::commandFailed;
    // A copy: the handler may change the list.
    auto handler = list.front();
    return handler(event);
}

}  // namespace orbilane
