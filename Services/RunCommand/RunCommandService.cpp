#include "Services/RunCommand/RunCommandService.h"

#include "Core/Devices/Device.h"
#include "Core/Utils/PeerText.h"
#include "Platform/Log.h"
#include "Services/KnownServices.h"
#include "Services/RunCommand/RunCommandPacket.h"

#include <algorithm>

namespace orbilane {

namespace {

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.runcommand");
    return known;
}

bool accepts(const std::shared_ptr<Device>& device, const char* type) {
    return device->incomingCapabilities().count(type) > 0;
}

}  // namespace

std::shared_ptr<RunCommandService> RunCommandService::create(Environment environment) {
    return std::make_shared<RunCommandService>(Passkey{}, std::move(environment));
}

RunCommandService::RunCommandService(Passkey, Environment environment) : environment_(std::move(environment)) {}

std::string RunCommandService::id() const { return descriptor().serviceId; }
const std::set<std::string>& RunCommandService::incomingCapabilities() const {
    return descriptor().incomingCapabilities;
}
const std::set<std::string>& RunCommandService::outgoingCapabilities() const {
    return descriptor().outgoingCapabilities;
}

// ---- Set-up and clean-up

void RunCommandService::setup(const std::shared_ptr<Device>& device) {
    const bool known = std::any_of(devices_.begin(), devices_.end(),
                                   [&](const auto& entry) { return entry->id() == device->id(); });
    if (known) return;
    devices_.push_back(device);
    if (accepts(device, RunCommandPacket::requestType)) device->send(RunCommandPacket::requestCommandListPacket());
    if (accepts(device, RunCommandPacket::listType)) sendCommandList(device);
}

void RunCommandService::cleanup(const std::shared_ptr<Device>& device) {
    auto entry = std::find_if(devices_.begin(), devices_.end(),
                              [&](const auto& known) { return known->id() == device->id(); });
    if (entry != devices_.end()) devices_.erase(entry);
    remoteCommands_.erase(device->id());
}

// ---- Receiving

bool RunCommandService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                         const std::shared_ptr<Connection>&) {
    if (packet.type == RunCommandPacket::listType) {
        auto list = RunCommandPacket::getCommandList(packet);
        if (!list) {
            Logger::services().error("Error handling run command packet: {}", toString(list.error()));
        } else if (*list) {
            remoteCommands_[device->id()] = std::move(**list);
            Logger::services().debug("Received command list from {}", peerText(device->name()));
        }
        return true;
    }
    if (packet.type != RunCommandPacket::requestType) return false;
    auto key = RunCommandPacket::getRequestKey(packet);
    if (!key) {
        Logger::services().error("Error handling run command packet: {}", toString(key.error()));
    } else if (*key) {
        executeLocalCommand(**key, device);
    } else if (RunCommandPacket::isRequestingCommandList(packet).valueOr(false)) {
        sendCommandList(device);
    }
    return true;
}

void RunCommandService::executeLocalCommand(const std::string& key, const std::shared_ptr<Device>& device) {
    // Links deliver only paired devices' packets; a command runs for nobody else all the same.
    if (device->pairingStatus() != PairingStatus::Paired) {
        Logger::services().error("Refused to run a command for {}, which is not paired", peerText(device->name()));
        return;
    }
    const auto commands = getLocalCommands().value_or(std::vector<RunCommand>{});
    auto command = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.uuid == key; });
    if (command == commands.end()) {
        Logger::services().error("Command with key {} not found", peerText(key));
        return;
    }
    Logger::services().debug("Executing command: {}", command->name);
    if (!environment_.launcher) {
        Logger::services().error("Error executing command: {}", "no process launcher");
        return;
    }
    auto launched = environment_.launcher->launchShellCommand(command->command);
    if (!launched) Logger::services().error("Error executing command: {}", launched.error().message);
}

void RunCommandService::sendCommandList(const std::shared_ptr<Device>& device) {
    device->send(RunCommandPacket::commandListPacket(
        RunCommandPacket::localCommandsToDict(getLocalCommands().value_or(std::vector<RunCommand>{}))));
}

// ---- Actions and the command menu

std::vector<ServiceAction> RunCommandService::actions(const std::shared_ptr<Device>& device) {
    if (!accepts(device, RunCommandPacket::requestType)) return {};
    return {{runCommandActionId, ServiceAction::defaultGroup, "Run Command", "Run a command on the remote device",
             shared_from_this(), device}};
}

RunCommandMenu RunCommandService::createRunCommandMenu(const std::string& deviceId) const {
    RunCommandMenu menu;
    auto list = remoteCommands_.find(deviceId);
    if (list == remoteCommands_.end() || list->second.empty()) {
        menu.items.push_back({RunCommandMenu::noCommandsTitle, false, "", deviceId});
        return menu;
    }
    for (const auto& [key, entry] : list->second.items()) {
        auto name = entry.find("name");
        if (entry.empty() || name == entry.end()) continue;
        menu.items.push_back({name->get<std::string>(), true, key, deviceId});
    }
    return menu;
}

void RunCommandService::runCommandMenuItemClicked(const RunCommandMenuItem& item) {
    if (!item.hasAction()) return;
    runRemoteCommand(item.deviceId, item.key);
}

std::vector<PeerRunCommand> RunCommandService::remoteCommands(const std::string& deviceId) const {
    std::vector<PeerRunCommand> commands;
    for (const auto& item : createRunCommandMenu(deviceId).items) {
        if (item.hasAction()) commands.push_back({item.key, item.title});
    }
    return commands;
}

void RunCommandService::runRemoteCommand(const std::string& deviceId, const std::string& key) {
    std::shared_ptr<Device> device;
    auto known = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d->id() == deviceId; });
    if (known != devices_.end()) {
        device = *known;
    } else if (environment_.findDevice) {
        device = environment_.findDevice(deviceId);
    }
    if (!device) {
        Logger::services().error("No device {} to run a command on", peerText(deviceId));
        return;
    }
    device->send(RunCommandPacket::runRequestPacket(key));
}

std::optional<Json> RunCommandService::remoteCommandList(const std::string& deviceId) const {
    auto list = remoteCommands_.find(deviceId);
    if (list == remoteCommands_.end()) return std::nullopt;
    return list->second;
}

// ---- Our own list

std::optional<std::vector<RunCommand>> RunCommandService::getLocalCommands() {
    if (!environment_.configuration) return std::vector<RunCommand>{};
    return environment_.configuration->runCommands();
}

void RunCommandService::saveLocalCommands(const std::vector<RunCommand>& commands) {
    if (environment_.configuration) environment_.configuration->setRunCommands(commands);
    for (const auto& device : devices_) {
        if (accepts(device, RunCommandPacket::listType)) sendCommandList(device);
    }
}

}  // namespace orbilane
