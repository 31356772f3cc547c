#pragma once
// Runs our own commands for paired devices and keeps the commands each device offers. Our list
// (Configuration::runCommands, edited by the user only) goes to every set-up device that takes
// it; a device's {"key"} request runs the command stored under that uuid, through the process
// launcher and never waiting for it. Nothing from a packet reaches the command line, its
// arguments, environment or directory. The lists devices send form their command menus.
// Main thread.

#include "Core/Configuration/Configuration.h"
#include "Core/Devices/Service.h"
#include "Core/Utils/Json.h"
#include "Platform/ProcessLauncher.h"
#include "Services/RunCommand/RunCommandsWindowControllerDelegate.h"
#include "Services/RunCommandMenuSource.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class RunCommandService final : public Service,
                                public RunCommandMenuSource,
                                public RunCommandsWindowControllerDelegate,
                                public std::enable_shared_from_this<RunCommandService> {
    struct Passkey {};

public:
    struct Environment {
        std::shared_ptr<Configuration> configuration;
        std::shared_ptr<ProcessLauncher> launcher;
        // A live device by id, for a menu item whose device is not set up here; may be empty.
        std::function<std::shared_ptr<Device>(const std::string& deviceId)> findDevice;
    };

    static std::shared_ptr<RunCommandService> create(Environment environment);
    RunCommandService(Passkey, Environment environment);

    // Service
    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    // Asks the device for its list, then sends ours, as its capabilities allow; once per device.
    void setup(const std::shared_ptr<Device>& device) override;
    void cleanup(const std::shared_ptr<Device>& device) override;
    // "Run Command" (id 1) for a device that takes requests. Performing it does nothing: where
    // it is offered, the user interface shows the device's command menu instead.
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override;
    void performAction(int, const std::shared_ptr<Device>&) override {}

    // The device's commands as a menu: "No commands configured" (disabled) while it has sent
    // none or an empty list; otherwise one item per entry that has a name.
    RunCommandMenu createRunCommandMenu(const std::string& deviceId) const;
    // Asks the item's device to run the item's command.
    void runCommandMenuItemClicked(const RunCommandMenuItem& item);

    // RunCommandMenuSource
    std::vector<PeerRunCommand> remoteCommands(const std::string& deviceId) const override;
    void runRemoteCommand(const std::string& deviceId, const std::string& key) override;
    RunCommandMenu commandMenu(const std::string& deviceId) const override { return createRunCommandMenu(deviceId); }

    // RunCommandsWindowControllerDelegate: our stored list; storing sends it to the set-up
    // devices that take it.
    std::optional<std::vector<RunCommand>> getLocalCommands() override;
    void saveLocalCommands(const std::vector<RunCommand>& commands) override;

    const std::vector<std::shared_ptr<Device>>& devices() const { return devices_; }
    // The last valid list the device sent, as received.
    std::optional<Json> remoteCommandList(const std::string& deviceId) const;

private:
    void executeLocalCommand(const std::string& key, const std::shared_ptr<Device>& device);
    void sendCommandList(const std::shared_ptr<Device>& device);

    const Environment environment_;
    std::vector<std::shared_ptr<Device>> devices_;
    std::map<std::string, Json> remoteCommands_;
};

}  // namespace orbilane
