#include "UI/Controllers/ServicePreferencesViewController.h"

#include "UI/Views/DeviceListItemView.h"
#include "UI/Views/DeviceTypeImages.h"

#include <QListWidget>
#include <QVBoxLayout>

namespace orbilane {

ServicePreferencesViewController::ServicePreferencesViewController(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    serviceList_ = new QListWidget(this);
    serviceList_->setObjectName(QStringLiteral("serviceList"));
    serviceList_->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(serviceList_);
    reloadData();
}

void ServicePreferencesViewController::setDeviceDataSource(std::shared_ptr<DeviceDataSource> source) {
    deviceDataSource_ = std::move(source);
    reloadData();
}

int ServicePreferencesViewController::numberOfRows() const { return serviceList_->count(); }

DeviceListItemView* ServicePreferencesViewController::cell(int row) const {
    auto* item = serviceList_->item(row);
    return item ? qobject_cast<DeviceListItemView*>(serviceList_->itemWidget(item)) : nullptr;
}

void ServicePreferencesViewController::reloadData() {
    serviceList_->clear();
    std::vector<std::shared_ptr<Device>> devices{nullptr};
    if (deviceDataSource_) {
        for (auto& device : deviceDataSource_->pairedDevices()) devices.push_back(std::move(device));
        for (auto& device : deviceDataSource_->unavailableDevices()) devices.push_back(std::move(device));
    }
    for (const auto& device : devices) {
        auto* cell = new DeviceListItemView(serviceList_);
        cell->setDefaultTextString(tr("Default"));
        cell->setDefaultInfoString(tr("All devices"));
        cell->setDefaultImage(QIcon(symbolPixmap(Symbol::display, 32, palette().color(QPalette::WindowText))));
        cell->setDevice(device);
        auto* item = new QListWidgetItem(serviceList_);
        item->setSizeHint(cell->sizeHint());
        serviceList_->setItemWidget(item, cell);
    }
}

}  // namespace orbilane
