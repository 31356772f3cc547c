#pragma once
// The preferences' device page: the name this computer is discoverable as, the device type it
// announces, automatic update checks, and the device list. Every change is stored at once.
// Files dropped on the tray icon have no Linux form, so the page has no control for them.

#include "Core/Configuration/HostConfiguration.h"
#include "Core/Devices/DeviceManager.h"
#include "Platform/Updater.h"
#include "Platform/UserDefaults.h"
#include "Services/RunCommand/RunCommandsWindowControllerDelegate.h"
#include "UI/Controllers/DevicesListViewModel.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace orbilane {

class DeviceListController;
class RunCommandsWindowController;

class DevicePreferencesViewController : public QWidget {
    Q_OBJECT

public:
    DevicePreferencesViewController(std::shared_ptr<UserDefaults> defaults, std::weak_ptr<DeviceManager> deviceManager,
                                    DevicesListViewModel::Sweep sweep, QWidget* parent = nullptr);

    const std::shared_ptr<DeviceDataSource>& deviceDataSource() const { return deviceDataSource_; }
    void setDeviceDataSource(std::shared_ptr<DeviceDataSource> source) { deviceDataSource_ = std::move(source); }
    const std::shared_ptr<HostConfiguration>& config() const { return config_; }
    void setConfig(std::shared_ptr<HostConfiguration> config) { config_ = std::move(config); }

    // Where "Edit Run Commands" reads and stores our own command list; without one the button
    // stays disabled.
    void setRunCommandsDelegate(std::shared_ptr<RunCommandsWindowControllerDelegate> delegate);
    RunCommandsWindowController* runCommandsWindowController() const { return runCommandsWindow_; }

    DeviceListController* deviceListController() const { return deviceList_; }
    QLabel* hostNameLabel() const { return hostName_; }
    QComboBox* deviceTypeButton() const { return deviceType_; }
    QCheckBox* automaticCheckForUpdates() const { return autoUpdates_; }
    QPushButton* runCommandsButton() const { return runCommands_; }

    // What the page does each time it comes into view: the host name, the list, the controls.
    void viewWillAppear();
    void loadPreferences();
    void deviceTypeAction();
    void autoCheckForUpdates();
    void openRunCommandsWindow();

private:
    std::shared_ptr<UserDefaults> defaults_;
    Updater updater_;
    std::shared_ptr<DeviceDataSource> deviceDataSource_;
    std::shared_ptr<HostConfiguration> config_;
    QLabel* hostCaption_ = nullptr;
    QLabel* hostName_ = nullptr;
    QComboBox* deviceType_ = nullptr;
    QCheckBox* autoUpdates_ = nullptr;
    QPushButton* runCommands_ = nullptr;
    std::shared_ptr<RunCommandsWindowControllerDelegate> runCommandsDelegate_;
    RunCommandsWindowController* runCommandsWindow_ = nullptr;  // made on first use, kept
    DeviceListController* deviceList_ = nullptr;
};

}  // namespace orbilane
