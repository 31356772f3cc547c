#pragma once
// The program's tray item (a StatusNotifierItem through QSystemTrayIcon) and its menu: an item
// that opens the control center, the paired devices with a status badge each, and the
// program's commands. The device items are rebuilt each time the menu opens and whenever the
// application asks (after each device-state refresh). Main thread only.

#include "Core/Configuration/Configuration.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/ServiceManager.h"
#include "Platform/LoginItemService.h"
#include "UI/StatusBadge.h"

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace orbilane {

class StatusBarMenuController : public QObject {
    Q_OBJECT

public:
    // Marks the device items; every item carrying it is removed at each rebuild.
    static constexpr int deviceItemTag = 1000;
    static inline const QString defaultIconPath = QStringLiteral(":/icons/statusBarIcon.svg");

    struct Sources {
        std::shared_ptr<DeviceDataSource> devices;
        std::shared_ptr<ServiceManager> services;
        std::shared_ptr<Configuration> config;
        std::shared_ptr<LoginItemService> loginItems;
    };

    // Builds the menu's fixed items and the tray item with the icon at `iconPath` (the drawn
    // glyph when it is missing or empty); nothing is shown until show().
    explicit StatusBarMenuController(const QString& iconPath = defaultIconPath, QObject* parent = nullptr);
    ~StatusBarMenuController() override;

    // Set at launch; until then the menu lists no device.
    void setSources(Sources sources);
    // Shows the tray item; false (logged) when the desktop has no tray to show it in yet.
    bool show();

    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    QAction* availableDevicesItem() const { return availableDevicesItem_; }
    QAction* launchOnLoginItem() const { return launchOnLoginItem_; }

    // What opening the menu does: rebuild the device items, set the launch-at-login check.
    void menuNeedsUpdate();
    void refreshMenuDeviceList();
    // The badge of one device from the registered services' reports and its links.
    std::optional<std::string> statusBadgeText(const Device& device) const;

    // The status-bar icon: the SVG at `path`, or the drawn 18 x 18 glyph (logged) when it is
    // missing or empty.
    static QIcon statusBarIcon(const QString& path);
    // The fallback glyph, 18 x 18 points at `scale` pixels per point, black on transparent.
    static QImage fallbackGlyph(int scale = 1);

signals:
    // A device item (with its id) or the "Control Center" item (with none) was chosen.
    void controlCenterRequested(const std::optional<std::string>& deviceId);
    void preferencesRequested();
    void aboutRequested();
    void updatesRequested();
    void quitRequested();

private:
    void toggleLaunchOnLogin();
    void refreshNotifications();

    Sources sources_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QAction* availableDevicesItem_ = nullptr;
    QAction* launchOnLoginItem_ = nullptr;
};

}  // namespace orbilane
