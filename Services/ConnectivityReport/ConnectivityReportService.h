#pragma once
// Keeps each phone's mobile network type and signal strength, as its reports give them, for
// the tray's badge; asks a reporting phone for a report when it is set up. Sends no reports
// of its own. Main thread.

#include "Core/Devices/Service.h"
#include "Services/ConnectivityReport/ConnectivityReportPacket.h"
#include "Services/ConnectivityStatusSource.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orbilane {

class ConnectivityReportService final : public Service, public ConnectivityStatusSource {
public:
    using Status = ConnectivityReportPacket::Report;

    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    void setup(const std::shared_ptr<Device>& device) override;
    void cleanup(const std::shared_ptr<Device>& device) override;
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>&) override { return {}; }
    void performAction(int, const std::shared_ptr<Device>&) override {}

    // Read-only: the last usable report of each device, by device id.
    const std::map<std::string, Status>& statuses() const { return statuses_; }
    std::optional<ConnectivityStatus> connectivityStatus(const std::string& deviceId) const override;

private:
    std::map<std::string, Status> statuses_;
    std::vector<std::shared_ptr<Device>> devices_;
};

}  // namespace orbilane
