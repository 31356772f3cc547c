#include "UI/StatusBarMenuController.h"

#include "Platform/Log.h"
#include "Services/BatteryStatusSource.h"
#include "Services/ConnectivityStatusSource.h"
#include "Services/NotificationRefresher.h"
#include "UI/MenuText.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

namespace orbilane {

namespace {

constexpr const char* tagProperty = "orbilaneTag";

// The first registered service that offers T.
template <class T>
std::shared_ptr<T> firstService(const std::shared_ptr<ServiceManager>& services) {
    if (!services) return nullptr;
    for (const auto& service : services->services()) {
        if (auto typed = std::dynamic_pointer_cast<T>(service)) return typed;
    }
    return nullptr;
}

}  // namespace

StatusBarMenuController::StatusBarMenuController(const QString& iconPath, QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()), tray_(std::make_unique<QSystemTrayIcon>()) {
    tray_->setIcon(statusBarIcon(iconPath));
    tray_->setToolTip(QStringLiteral("Orbilane"));

    // The fixed items, in the order the menu shows them.
    QAction* controlCenter = menu_->addAction(tr("Control Center"));
    connect(controlCenter, &QAction::triggered, this, [this] { emit controlCenterRequested(std::nullopt); });
    menu_->addSeparator();
    availableDevicesItem_ = menu_->addAction(tr("Devices"));
    availableDevicesItem_->setEnabled(false);
    menu_->addSeparator();
    launchOnLoginItem_ = menu_->addAction(tr("Launch at Login"));
    launchOnLoginItem_->setCheckable(true);
    connect(launchOnLoginItem_, &QAction::triggered, this, [this] { toggleLaunchOnLogin(); });
    connect(menu_->addAction(tr("Refresh Notifications")), &QAction::triggered, this,
            [this] { refreshNotifications(); });
    connect(menu_->addAction(tr("Settings…")), &QAction::triggered, this, [this] { emit preferencesRequested(); });
    connect(menu_->addAction(tr("About Orbilane")), &QAction::triggered, this, [this] { emit aboutRequested(); });
    connect(menu_->addAction(tr("Check for Updates…")), &QAction::triggered, this,
            [this] { emit updatesRequested(); });
    menu_->addSeparator();
    connect(menu_->addAction(tr("Quit Orbilane")), &QAction::triggered, this, [this] { emit quitRequested(); });

    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(); });
    tray_->setContextMenu(menu_.get());
    // A click on the item opens the menu, as the right click does.
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
}

StatusBarMenuController::~StatusBarMenuController() {
    // The tray item goes first: it refers to the menu.
    tray_.reset();
}

void StatusBarMenuController::setSources(Sources sources) { sources_ = std::move(sources); }

bool StatusBarMenuController::show() {
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    // Shown all the same: a tray that comes later (a panel started after us) takes the item.
    if (!available) Logger::ui().error("No system tray on this desktop yet; the status-bar menu shows once there is one");
    tray_->show();
    return available;
}

void StatusBarMenuController::menuNeedsUpdate() {
    refreshMenuDeviceList();
    const auto status = sources_.loginItems ? sources_.loginItems->status() : LoginItemService::Status::notRegistered;
    // A menu item has no mixed state: a login item that waits for approval shows unchecked.
    launchOnLoginItem_->setChecked(status == LoginItemService::Status::enabled);
}

void StatusBarMenuController::refreshMenuDeviceList() {
    for (QAction* action : menu_->actions()) {
        if (action->property(tagProperty).toInt() == deviceItemTag) {
            menu_->removeAction(action);
            delete action;
        }
    }
    if (!sources_.devices) return;
    const auto devices = sources_.devices->pairedDevices();
    const auto actions = menu_->actions();
    const qsizetype anchor = actions.indexOf(availableDevicesItem_);
    QAction* before = anchor + 1 < actions.size() ? actions.at(anchor + 1) : nullptr;
    for (const auto& device : devices) {
        const auto badge = statusBadgeText(*device);
        auto* item = new QAction(deviceMenuItemText(device->name(), badge ? QString::fromStdString(*badge) : QString()),
                                 menu_.get());
        item->setProperty(tagProperty, deviceItemTag);
        item->setData(QString::fromStdString(device->id()));
        connect(item, &QAction::triggered, this, [this, item] {
            const QVariant id = item->data();
            if (id.typeId() == QMetaType::QString) emit controlCenterRequested(id.toString().toStdString());
        });
        menu_->insertAction(before, item);
    }
}

std::optional<std::string> StatusBarMenuController::statusBadgeText(const Device& device) const {
    DeviceStatus status;
    status.reachable = device.isReachable();
    status.transports = device.activeTransports();
    if (auto battery = firstService<BatteryStatusSource>(sources_.services)) {
        status.battery = battery->batteryStatus(device.id());
    }
    if (auto connectivity = firstService<ConnectivityStatusSource>(sources_.services)) {
        status.connectivity = connectivity->connectivityStatus(device.id());
    }
    return orbilane::statusBadgeText(status);
}

void StatusBarMenuController::toggleLaunchOnLogin() {
    if (!sources_.config) return;
    const bool enabled =
        sources_.loginItems && sources_.loginItems->status() == LoginItemService::Status::enabled;
    sources_.config->setLaunchOnLogin(!enabled);
    menuNeedsUpdate();
}

void StatusBarMenuController::refreshNotifications() {
    if (auto refresher = firstService<NotificationRefresher>(sources_.services)) refresher->refreshNotifications();
}

QIcon StatusBarMenuController::statusBarIcon(const QString& path) {
    QSvgRenderer renderer(path);
    const QSize size = renderer.isValid() ? renderer.defaultSize() : QSize();
    if (size.width() > 0 && size.height() > 0) {
        QIcon icon;
        for (int side : {16, 22, 24, 32, 48, 64, 128}) {
            QPixmap pixmap(side, side);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            renderer.render(&painter);
            painter.end();
            icon.addPixmap(pixmap);
        }
        return icon;
    }
    Logger::ui().error("statusBarIcon asset missing or empty; drawing a fallback glyph");
    QIcon icon;
    for (int scale : {1, 2, 4}) icon.addPixmap(QPixmap::fromImage(fallbackGlyph(scale)));
    icon.setIsMask(true);
    return icon;
}

QImage StatusBarMenuController::fallbackGlyph(int scale) {
    // x, y, width, height in points, origin at the bottom left.
    static constexpr double rects[][4] = {
        {3.375, 13.5, 13.5, 2.25}, {1.125, 4.5, 2.25, 9.0},   {0.0, 2.25, 10.125, 2.25},  {12.375, 10.125, 5.625, 1.125},
        {12.375, 4.5, 1.125, 6.75}, {16.875, 4.5, 1.125, 6.75}, {12.375, 2.25, 5.625, 2.25},
    };
    constexpr double side = 18.0;
    QImage image(static_cast<int>(side) * scale, static_cast<int>(side) * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.scale(scale, scale);
    for (const auto& r : rects) painter.fillRect(QRectF(r[0], side - r[1] - r[3], r[2], r[3]), Qt::black);
    painter.end();
    return image;
}

}  // namespace orbilane
