#pragma once
// Hosts the device list in a window page (preferences, welcome): owns the list model over the
// page's data source and the device manager, and rebuilds the list each time it is shown and
// each time it is given a data source.

#include "UI/Controllers/DevicesListViewModel.h"

#include <QWidget>

#include <memory>

namespace orbilane {

class DevicesListView;

class DeviceListController : public QWidget {
    Q_OBJECT

public:
    explicit DeviceListController(std::weak_ptr<DeviceManager> deviceManager,
                                  DevicesListViewModel::Sweep sweep = DevicesListViewModel::defaultSweep(),
                                  QWidget* parent = nullptr);

    const std::shared_ptr<DeviceDataSource>& deviceDataSource() const { return deviceDataSource_; }
    // Hands the source to the model, which reloads.
    void setDeviceDataSource(std::shared_ptr<DeviceDataSource> source);
    DevicesListViewModel* viewModel() const { return viewModel_; }
    DevicesListView* listView() const { return view_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::shared_ptr<DeviceDataSource> deviceDataSource_;
    DevicesListViewModel* viewModel_ = nullptr;
    DevicesListView* view_ = nullptr;
};

}  // namespace orbilane
