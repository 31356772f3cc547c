#pragma once
// The preferences window: two tabs (the device page and the service page), 680 × 400 and
// centred on the screen. It hands the data source and the host configuration to whichever
// page is selected, and rebuilds the device page's list when the device manager reports a
// change. Made once per run and then only shown again.

#include "Core/Configuration/HostConfiguration.h"
#include "Core/Devices/DeviceManager.h"
#include "Platform/UserDefaults.h"
#include "UI/Controllers/DevicesListViewModel.h"

#include <QRect>
#include <QWidget>

#include <memory>
#include <optional>

class QTabWidget;

namespace orbilane {

class DevicePreferencesViewController;
class ServicePreferencesViewController;

class PreferencesWindowController : public QWidget {
    Q_OBJECT

public:
    static constexpr QSize windowSize{680, 400};

    PreferencesWindowController(std::shared_ptr<UserDefaults> defaults, std::weak_ptr<DeviceManager> deviceManager,
                                DevicesListViewModel::Sweep sweep = DevicesListViewModel::defaultSweep(),
                                QWidget* parent = nullptr);

    // Centred on the screen's whole area; at the origin without a screen.
    static QRect frameFor(std::optional<QRect> screen);

    void setDeviceDataSource(std::shared_ptr<DeviceDataSource> source);
    void setConfig(std::shared_ptr<HostConfiguration> config);
    // Rebuilds the device page's list when that page is selected; the service page's table
    // is rebuilt when it is selected.
    void refreshDeviceLists();
    void showWindow();

    int selectedTabViewItemIndex() const;
    void setSelectedTabViewItemIndex(int index);
    DevicePreferencesViewController* devicePage() const { return devicePage_; }
    ServicePreferencesViewController* servicePage() const { return servicePage_; }
    QTabWidget* tabs() const { return tabs_; }

private:
    void updateDeviceDataSourceForSelectedTab();
    void updateConfigForSelectedTab();
    void selectedTabChanged();

    std::shared_ptr<DeviceDataSource> deviceDataSource_;
    std::shared_ptr<HostConfiguration> config_;
    QTabWidget* tabs_ = nullptr;
    DevicePreferencesViewController* devicePage_ = nullptr;
    ServicePreferencesViewController* servicePage_ = nullptr;
};

}  // namespace orbilane
