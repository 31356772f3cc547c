#include "UI/Controllers/DevicePreferencesViewController.h"

#include "Core/Configuration/Configuration.h"
#include "Platform/Log.h"
#include "UI/Controllers/DeviceListController.h"
#include "UI/Controllers/RunCommandsWindowController.h"
#include "UI/Views/PeerLine.h"
#include "UI/Views/Style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace orbilane {

DevicePreferencesViewController::DevicePreferencesViewController(std::shared_ptr<UserDefaults> defaults,
                                                                 std::weak_ptr<DeviceManager> deviceManager,
                                                                 DevicesListViewModel::Sweep sweep, QWidget* parent)
    : QWidget(parent), defaults_(std::move(defaults)), updater_(defaults_) {
    auto* layout = new QHBoxLayout(this);
    auto* settings = new QVBoxLayout;
    settings->setSpacing(10);
    hostCaption_ = style::plainLabel(QString(), this);
    hostCaption_->setFont(style::font(style::TextStyle::caption));
    style::setTextColor(hostCaption_, style::secondaryText(palette()));
    hostCaption_->setAlignment(Qt::AlignCenter);
    settings->addWidget(hostCaption_);
    hostName_ = style::plainLabel(QString(), this);
    hostName_->setObjectName(QStringLiteral("hostNameLabel"));
    hostName_->setAlignment(Qt::AlignCenter);
    hostName_->setWordWrap(true);
    settings->addWidget(hostName_);
    auto* form = new QFormLayout;
    deviceType_ = new QComboBox(this);
    deviceType_->setObjectName(QStringLiteral("deviceTypeButton"));
    // Item tag = index = the stored value: 0 desktop, 1 laptop, 2 phone, 3 tablet, 4 TV.
    const QStringList types{tr("Desktop"), tr("Laptop"), tr("Phone"), tr("Tablet"), tr("TV")};
    for (int tag = 0; tag < types.size(); ++tag) deviceType_->addItem(types[tag], tag);
    form->addRow(tr("This device is a:"), deviceType_);
    settings->addLayout(form);
    autoUpdates_ = new QCheckBox(tr("Automatically check for updates"), this);
    autoUpdates_->setObjectName(QStringLiteral("automaticCheckForUpdates"));
    settings->addWidget(autoUpdates_);
    runCommands_ = new QPushButton(tr("Edit Run Commands"), this);
    runCommands_->setObjectName(QStringLiteral("runCommandsButton"));
    runCommands_->setEnabled(false);
    settings->addWidget(runCommands_, 0, Qt::AlignLeft);
    settings->addStretch(1);
    layout->addLayout(settings, 2);
    deviceList_ = new DeviceListController(std::move(deviceManager), std::move(sweep), this);
    layout->addWidget(deviceList_, 3);

    connect(deviceType_, &QComboBox::activated, this, &DevicePreferencesViewController::deviceTypeAction);
    connect(autoUpdates_, &QCheckBox::clicked, this, &DevicePreferencesViewController::autoCheckForUpdates);
    connect(runCommands_, &QPushButton::clicked, this, &DevicePreferencesViewController::openRunCommandsWindow);
}

void DevicePreferencesViewController::setRunCommandsDelegate(std::shared_ptr<RunCommandsWindowControllerDelegate> delegate) {
    runCommandsDelegate_ = std::move(delegate);
    runCommands_->setEnabled(runCommandsDelegate_ != nullptr);
    if (runCommandsWindow_) runCommandsWindow_->setDelegate(runCommandsDelegate_);
}

void DevicePreferencesViewController::openRunCommandsWindow() {
    if (!runCommandsDelegate_) return;
    if (!runCommandsWindow_) {
        runCommandsWindow_ = new RunCommandsWindowController(this);
        runCommandsWindow_->setDelegate(runCommandsDelegate_);
    }
    runCommandsWindow_->showWindow();
    runCommandsWindow_->window()->activateWindow();
}

void DevicePreferencesViewController::viewWillAppear() {
    if (config_) {
        hostCaption_->setText(tr("This device is discoverable as") + QStringLiteral(":"));
        hostName_->setText(peerLine(config_->hostDeviceName()));
    } else {
        hostCaption_->clear();
        hostName_->clear();
    }
    deviceList_->setDeviceDataSource(deviceDataSource_);
    loadPreferences();
}

void DevicePreferencesViewController::loadPreferences() {
    const char* key = Configuration::hostDeviceTypeKey;
    std::int64_t stored = 0;
    if (auto value = defaults_->object(key)) {
        if (auto number = defaults_->integer(key)) {
            stored = *number;
        } else {
            Logger::ui().error("The stored device type is not a number; showing Desktop");
        }
    }
    const QSignalBlocker blocker(deviceType_);
    const int index = deviceType_->findData(static_cast<qlonglong>(stored));
    if (index < 0) Logger::ui().notice("The stored device type {} is none of the five; announcing unknown", stored);
    deviceType_->setCurrentIndex(index);
    autoUpdates_->setChecked(updater_.automaticallyChecksForUpdates());
}

void DevicePreferencesViewController::deviceTypeAction() {
    const int index = deviceType_->currentIndex();
    if (index < 0) return;
    defaults_->set(Configuration::hostDeviceTypeKey, Json(index));
}

void DevicePreferencesViewController::autoCheckForUpdates() {
    updater_.setAutomaticallyChecksForUpdates(autoUpdates_->isChecked());
}

}  // namespace orbilane
