#pragma once
// "Browse Files": asks a paired phone to start its SFTP server, waits up to 20 s for its offer,
// connects to the offered server (the link's own address first; never an address of this
// computer, whose server would get the phone's credentials) and hands the file system to
// the control center's browser page. While it waits the page shows "connecting"; whatever goes
// wrong removes that page and says so in an alert. Main thread; the connection attempts run on
// a worker of their own.

#include "Core/Devices/Service.h"
#include "Files/FileSystem.h"
#include "Files/SftpFileSystem.h"
#include "Platform/AlertPresenter.h"
#include "Platform/MainQueue.h"
#include "Services/BrowserPagePresenter.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class SftpService final : public Service, public std::enable_shared_from_this<SftpService> {
    struct Passkey {};

public:
    static constexpr int browseAction = 0;
    static constexpr MainQueue::Duration requestTimeout = std::chrono::seconds(20);
    static constexpr const char* failedMessage = "Browse failed";

    // One connection attempt; blocks.
    using Connect = std::function<Result<std::shared_ptr<FileSystem>, FileError>(SftpFileSystem::Parameters)>;

    struct Environment {
        std::shared_ptr<BrowserPagePresenter> pages;  // none: no pages
        std::shared_ptr<AlertPresenter> alerts;       // none: no alerts
        std::shared_ptr<MainQueue> queue;             // none: MainQueue::main()
        Connect connect;                              // none: SftpFileSystem::connect
        // This computer's own addresses, which an offer may not name.
        std::function<std::vector<std::string>()> ownAddresses;  // none: its interfaces' addresses
    };

    static std::shared_ptr<SftpService> create(Environment environment);
    SftpService(Passkey, Environment environment);

    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    void setup(const std::shared_ptr<Device>&) override {}
    void cleanup(const std::shared_ptr<Device>& device) override;
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override;
    void performAction(int actionId, const std::shared_ptr<Device>& device) override;

    bool isWaiting(const std::string& deviceId) const { return requestTimers_.count(deviceId) > 0; }

private:
    void activatingSftp(const std::shared_ptr<Device>& device);
    void failedToActivateSftp(const std::shared_ptr<Device>& device, std::optional<std::string> reason);
    // The wait ends without an offer to try: the connecting page goes, and with `alert` the
    // user hears why.
    void endWithoutOffer(const std::shared_ptr<Device>& device, bool alert);
    void handleSftpPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection);
    void openBrowser(const std::shared_ptr<Device>& device, std::vector<std::string> hosts, std::uint16_t port,
                     std::string user, std::string password, std::string path);
    void cancelTimer(const std::string& deviceId);

    Environment env_;
    std::map<std::string, std::shared_ptr<ScheduledCall>> requestTimers_;
};

}  // namespace orbilane
