#pragma once
// The one model behind the control center: which devices the sidebar lists and in which order,
// which is selected, which action panel is open in the right-hand column, which browser page
// covers the detail column, and when it last refreshed. Views read it and redraw on its
// signals; the window controller and the application drive it. Devices are matched by id,
// never by object: offline devices are new objects at every refresh. Main thread only.

#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/ServiceManager.h"
#include "Platform/MainQueue.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orbilane {

class FileSystem;

class ControlCenterViewModel : public QObject {
    Q_OBJECT

public:
    struct ActionPanel {
        enum class Kind { display, send, control, remoteDesktop };
        std::string deviceId;
        Kind kind = Kind::display;
        bool operator==(const ActionPanel&) const = default;
    };

    struct BrowserPage {
        // The connection is being set up; `onCancel` runs when the user leaves the page first.
        struct Connecting {
            std::string deviceName;
            std::function<void()> onCancel;
        };
        // The browser over the connected file system.
        struct Ready {
            std::shared_ptr<FileSystem> fileSystem;
        };
        std::string deviceId;
        std::variant<Connecting, Ready> content;

        bool isConnecting() const { return std::holds_alternative<Connecting>(content); }
    };

    struct Plugin {
        std::shared_ptr<Service> service;
        bool enabled = true;
    };

    // Keeps both sources weakly and refreshes once. `services` stores the per-device switches.
    ControlCenterViewModel(std::weak_ptr<DeviceDataSource> deviceDataSource, std::weak_ptr<DeviceManager> deviceManager,
                           std::shared_ptr<ServiceManager> services, QObject* parent = nullptr);

    const std::vector<std::shared_ptr<Device>>& devices() const { return devices_; }
    const std::optional<std::string>& selectedDeviceId() const { return selectedDeviceId_; }
    const std::optional<ActionPanel>& actionPanel() const { return actionPanel_; }
    const std::optional<BrowserPage>& browser() const { return browser_; }
    MainQueue::Clock::time_point lastRefreshed() const { return lastRefreshed_; }
    std::shared_ptr<DeviceManager> deviceManager() const { return deviceManager_.lock(); }
    const std::shared_ptr<ServiceManager>& serviceManager() const { return services_; }

    // The listed device with the selected id.
    std::shared_ptr<Device> selectedDevice() const;
    // The listed device with this id.
    std::shared_ptr<Device> device(const std::string& deviceId) const;

    // Paired reachable, paired unreachable, unpaired, unavailable; the first of each id kept.
    // Repairs the selection. Nothing changes once the data source is gone.
    void refresh();
    // Every assignment, also of the same id, closes an action panel of another device.
    void setSelectedDeviceId(std::optional<std::string> deviceId);
    void setActionPanel(std::optional<ActionPanel> panel);
    void setBrowser(std::optional<BrowserPage> page);
    // Leaves the browser page, cancelling it first while it is still connecting.
    void closeBrowser();
    // Stores the switch for the device, reloads its services and announces a change.
    void setPlugin(const std::shared_ptr<Service>& service, bool enabled, const std::shared_ptr<Device>& device);
    // The registered services that can exchange a packet type with the device either way, in
    // registration order, with their switches.
    std::vector<Plugin> plugins(const Device& device) const;
    // The device's actions now; none without a device manager.
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) const;

signals:
    void devicesChanged();
    void selectedDeviceIdChanged();
    void actionPanelChanged();
    void lastRefreshedChanged();
    void browserChanged();
    // After every change above, and after setPlugin: the views draw again.
    void changed();

private:
    std::weak_ptr<DeviceDataSource> deviceDataSource_;
    std::weak_ptr<DeviceManager> deviceManager_;
    std::shared_ptr<ServiceManager> services_;
    std::vector<std::shared_ptr<Device>> devices_;
    std::optional<std::string> selectedDeviceId_;
    std::optional<ActionPanel> actionPanel_;
    std::optional<BrowserPage> browser_;
    MainQueue::Clock::time_point lastRefreshed_;
};

}  // namespace orbilane
