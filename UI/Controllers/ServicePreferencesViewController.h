#pragma once
// The preferences' service page: a table whose first row stands for the defaults of all
// devices, followed by the paired devices and the remembered ones.

#include "Core/Devices/DeviceManager.h"

#include <QWidget>

#include <memory>

class QListWidget;

namespace orbilane {

class DeviceListItemView;

class ServicePreferencesViewController : public QWidget {
    Q_OBJECT

public:
    explicit ServicePreferencesViewController(QWidget* parent = nullptr);

    const std::shared_ptr<DeviceDataSource>& deviceDataSource() const { return deviceDataSource_; }
    void setDeviceDataSource(std::shared_ptr<DeviceDataSource> source);

    // 1 + paired + remembered; 1 without a source.
    int numberOfRows() const;
    DeviceListItemView* cell(int row) const;
    // Rebuilds the rows from the source.
    void reloadData();

private:
    std::shared_ptr<DeviceDataSource> deviceDataSource_;
    QListWidget* serviceList_ = nullptr;
};

}  // namespace orbilane
