#include "UI/Controllers/PreferencesWindowController.h"

#include "UI/Controllers/DeviceListController.h"
#include "UI/Controllers/DevicePreferencesViewController.h"
#include "UI/Controllers/ServicePreferencesViewController.h"
#include "UI/Views/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

namespace orbilane {

PreferencesWindowController::PreferencesWindowController(std::shared_ptr<UserDefaults> defaults,
                                                         std::weak_ptr<DeviceManager> deviceManager,
                                                         DevicesListViewModel::Sweep sweep, QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(tr("Settings"));
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    devicePage_ = new DevicePreferencesViewController(std::move(defaults), std::move(deviceManager), std::move(sweep));
    servicePage_ = new ServicePreferencesViewController;
    tabs_->addTab(devicePage_, tr("Devices"));
    tabs_->addTab(servicePage_, tr("Services"));
    layout->addWidget(tabs_);
    auto* screen = QGuiApplication::primaryScreen();
    setGeometry(frameFor(screen ? std::optional<QRect>(screen->geometry()) : std::nullopt));
    connect(tabs_, &QTabWidget::currentChanged, this, &PreferencesWindowController::selectedTabChanged);
}

QRect PreferencesWindowController::frameFor(std::optional<QRect> screen) {
    const QRect area = screen.value_or(QRect());
    return QRect(area.x() + area.width() / 2 - windowSize.width() / 2, area.y() + area.height() / 2 - windowSize.height() / 2,
                 windowSize.width(), windowSize.height());
}

void PreferencesWindowController::setDeviceDataSource(std::shared_ptr<DeviceDataSource> source) {
    deviceDataSource_ = std::move(source);
    updateDeviceDataSourceForSelectedTab();
}

void PreferencesWindowController::setConfig(std::shared_ptr<HostConfiguration> config) {
    config_ = std::move(config);
    updateConfigForSelectedTab();
}

int PreferencesWindowController::selectedTabViewItemIndex() const { return tabs_->currentIndex(); }

void PreferencesWindowController::setSelectedTabViewItemIndex(int index) {
    if (index == tabs_->currentIndex()) {
        selectedTabChanged();
    } else {
        tabs_->setCurrentIndex(index);
    }
}

void PreferencesWindowController::selectedTabChanged() {
    updateDeviceDataSourceForSelectedTab();
    updateConfigForSelectedTab();
    refreshDeviceLists();
}

void PreferencesWindowController::updateDeviceDataSourceForSelectedTab() {
    auto* page = tabs_->currentWidget();
    if (page == devicePage_) {
        devicePage_->setDeviceDataSource(deviceDataSource_);
    } else if (page == servicePage_) {
        servicePage_->setDeviceDataSource(deviceDataSource_);
    }
}

void PreferencesWindowController::updateConfigForSelectedTab() {
    if (tabs_->currentWidget() != devicePage_) return;
    devicePage_->setConfig(config_);
    devicePage_->viewWillAppear();
}

void PreferencesWindowController::refreshDeviceLists() {
    auto* page = tabs_->currentWidget();
    if (page == servicePage_) {
        servicePage_->reloadData();
        return;
    }
    if (page != devicePage_) return;
    if (auto* model = devicePage_->deviceListController()->viewModel()) model->reloadDevices();
}

void PreferencesWindowController::showWindow() { showInFront(*this); }

}  // namespace orbilane
