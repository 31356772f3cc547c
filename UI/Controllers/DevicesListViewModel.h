#pragma once
// The device list shown by the preferences and welcome windows: the devices in four groups
// (paired and reachable, paired out of reach, not paired, remembered but absent), the device
// whose information sheet is open, and the user's Refresh and Force Reconnect. The pair and
// unpair actions of every device view live here too. Main thread only.

#include "Core/Devices/Device.h"
#include "Core/Devices/DeviceManager.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

// A device as an item of the information sheet: two wrappers of one device are the same item.
struct IdentifiableDevice {
    std::shared_ptr<Device> device;
    const std::string& id() const { return device->id(); }
    bool operator==(const IdentifiableDevice& other) const { return id() == other.id(); }
};

class DevicesListViewModel : public QObject {
    Q_OBJECT

public:
    // How long Force Reconnect waits for the links to go down before it rediscovers.
    static constexpr std::chrono::seconds reconnectDelay{10};

    // What Force Reconnect does 10 s on: refresh the address table of every local subnet.
    // Tests inject their own so that nothing sweeps a real network.
    using Sweep = std::function<void()>;
    static Sweep defaultSweep();

    // Neither reference keeps its target alive. Fills the list when the source is there.
    DevicesListViewModel(std::weak_ptr<DeviceDataSource> deviceDataSource, std::weak_ptr<DeviceManager> deviceManager,
                         Sweep sweep = defaultSweep(), QObject* parent = nullptr);

    const std::vector<std::shared_ptr<Device>>& devices() const { return devices_; }
    const std::optional<IdentifiableDevice>& showingDeviceInfo() const { return showingDeviceInfo_; }
    void setShowingDeviceInfo(std::optional<IdentifiableDevice> device);
    std::shared_ptr<DeviceDataSource> deviceDataSource() const { return deviceDataSource_.lock(); }
    void setDeviceDataSource(std::weak_ptr<DeviceDataSource> source) { deviceDataSource_ = std::move(source); }

    // Paired reachable, paired unreachable, unpaired, unavailable; unchanged without a source.
    void reloadDevices();
    // Asks the LAN transport to announce this host, then reloads.
    void refresh();
    // Closes every live link now; 10 s later sweeps, announces and (model still there) reloads.
    void forceReconnect();

signals:
    void devicesChanged();
    void showingDeviceInfoChanged();

private:
    std::weak_ptr<DeviceDataSource> deviceDataSource_;
    std::weak_ptr<DeviceManager> deviceManager_;
    Sweep sweep_;
    std::vector<std::shared_ptr<Device>> devices_;
    std::optional<IdentifiableDevice> showingDeviceInfo_;
};

// Asks to pair and opens the device's pairing window in the state matching what that did:
// a request sent waits for the peer, an accepted request of the peer shows success, and a
// device with no open link (or already paired) gets no window, only a log line.
void pairDevice(const std::shared_ptr<Device>& device);
// Withdraws, declines or ends the pairing on every open link, then marks the device unpaired
// (which also forgets its stored pairing when it has no link at all).
void unpairDevice(const std::shared_ptr<Device>& device);

// Posts the notification the LAN transport answers by announcing this host.
void announceThisHost();

}  // namespace orbilane
