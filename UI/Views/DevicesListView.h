#pragma once
// The device list over its model: a header with Refresh (Ctrl+R) and Force Reconnect, then
// either the empty state or one row per device, the confirmation before Force Reconnect and
// the device information sheet (window-modal) while the model names a device.

#include "UI/Views/DeviceInfoView.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <vector>

class QListWidget;
class QStackedWidget;
class QToolButton;

namespace orbilane {

class DeviceRowView;
class DevicesListViewModel;

class DevicesListView : public QWidget {
    Q_OBJECT

public:
    explicit DevicesListView(DevicesListViewModel* model, QWidget* parent = nullptr);

    QToolButton* refreshButton() const { return refresh_; }
    QToolButton* forceReconnectButton() const { return forceReconnect_; }
    bool showsEmptyState() const;
    QWidget* emptyState() const { return empty_; }
    std::vector<DeviceRowView*> rows() const;
    // The open Force Reconnect confirmation, or null.
    QMessageBox* forceReconnectAlert() const { return alert_; }
    // The open information sheet, or null.
    DeviceInfoView* infoSheet() const { return sheet_; }

private:
    void rebuild();
    void askToForceReconnect();
    void presentInfo();

    DevicesListViewModel* model_;
    QToolButton* refresh_ = nullptr;
    QToolButton* forceReconnect_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QWidget* empty_ = nullptr;
    QListWidget* list_ = nullptr;
    QPointer<QMessageBox> alert_;
    QPointer<DeviceInfoView> sheet_;
};

}  // namespace orbilane
