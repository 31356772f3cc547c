#include "UI/Controllers/DeviceListController.h"

#include "UI/Views/DevicesListView.h"

#include <QVBoxLayout>

namespace orbilane {

DeviceListController::DeviceListController(std::weak_ptr<DeviceManager> deviceManager,
                                           DevicesListViewModel::Sweep sweep, QWidget* parent)
    : QWidget(parent) {
    viewModel_ = new DevicesListViewModel(std::weak_ptr<DeviceDataSource>(), std::move(deviceManager), std::move(sweep),
                                          this);
    view_ = new DevicesListView(viewModel_, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
}

void DeviceListController::setDeviceDataSource(std::shared_ptr<DeviceDataSource> source) {
    deviceDataSource_ = std::move(source);
    viewModel_->setDeviceDataSource(deviceDataSource_);
    viewModel_->reloadDevices();
}

void DeviceListController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    viewModel_->reloadDevices();
}

}  // namespace orbilane
