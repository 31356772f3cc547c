// The preferences window offscreen over the real device manager: the frame rule, what each tab
// gets when selected, the list rebuilt on refresh, the device-type setting (tablet stores 3, a
// stored 7 announces "unknown", a stored text falls back with a log line), the update box, the
// service table's rows, its cells and the device information window over them.

#include "UI/Controllers/PreferencesWindowController.h"

#include "DeviceWorld.h"
#include "LogCapture.h"
#include "Platform/Updater.h"
#include "UI/Controllers/DeviceInfoWindowController.h"
#include "UI/Controllers/DeviceListController.h"
#include "UI/Controllers/DevicePreferencesViewController.h"
#include "UI/Controllers/RunCommandsWindowController.h"
#include "UI/Controllers/ServicePreferencesViewController.h"
#include "UI/Views/DeviceInfoView.h"
#include "UI/Views/DeviceListItemView.h"
#include "UI/Views/ElidedLabel.h"
#include "UiTestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>

namespace orbilane {
namespace {

using testing::FakeLink;
using Kind = Connection::TransportKind;

using testing::deviceNames;

class PreferencesTest : public ::testing::Test, protected testing::DeviceWorld {
protected:
    testing::LogCapture logs;
    std::unique_ptr<PreferencesWindowController> window;

    PreferencesWindowController& open() {
        if (!window) {
            window = std::make_unique<PreferencesWindowController>(host->userDefaults(), manager, [] {});
            window->setDeviceDataSource(manager);
            window->setConfig(host);
            window->showWindow();
            testing::processQtEvents();
        }
        return *window;
    }
};

TEST_F(PreferencesTest, FrameIsCentredOnTheScreenAndAtTheOriginWithoutOne) {
    EXPECT_EQ(PreferencesWindowController::frameFor(QRect(0, 0, 1920, 1080)), QRect(620, 340, 680, 400));
    EXPECT_EQ(PreferencesWindowController::frameFor(QRect(1920, 0, 1280, 800)), QRect(2220, 200, 680, 400));
    EXPECT_EQ(PreferencesWindowController::frameFor(std::nullopt), QRect(-340, -200, 680, 400));
    EXPECT_EQ(open().size(), QSize(680, 400));
}

// "Edit Run Commands" opens one editor over the stored list; without a place to store it the
// button does nothing.
TEST_F(PreferencesTest, EditRunCommandsOpensOneEditorOverTheStoredList) {
    auto* page = open().devicePage();
    auto* button = page->runCommandsButton();
    EXPECT_EQ(button->text().toStdString(), "Edit Run Commands");
    EXPECT_FALSE(button->isEnabled());
    page->openRunCommandsWindow();
    EXPECT_FALSE(page->runCommandsWindowController());

    host->setRunCommands({{"K1", "Lock", "loginctl lock-session"}});
    page->setRunCommandsDelegate(std::make_shared<StoredRunCommands>(host));
    ASSERT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    auto* editor = page->runCommandsWindowController();
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->window()->isVisible());
    EXPECT_EQ(editor->window()->windowTitle().toStdString(), "Run Commands");
    ASSERT_EQ(editor->commands().size(), 1u);
    EXPECT_EQ(editor->commands()[0].name, "Lock");

    editor->window()->close();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(page->runCommandsWindowController(), editor) << "the page keeps its one editor";
    EXPECT_TRUE(editor->window()->isVisible());
}

TEST_F(PreferencesTest, SelectedTabGetsTheSourceAndConfigurationAndIsRebuilt) {
    auto& prefs = open();
    auto* devices = prefs.devicePage();
    EXPECT_EQ(devices->deviceDataSource(), manager);
    EXPECT_EQ(devices->config(), host);
    EXPECT_EQ(devices->hostNameLabel()->text().toStdString(), host->hostDeviceName());
    EXPECT_FALSE(prefs.servicePage()->deviceDataSource()) << "a page not selected gets nothing";
    EXPECT_EQ(prefs.servicePage()->numberOfRows(), 1);

    live("Phone", true);
    remembered("Old Tablet");
    prefs.tabs()->setCurrentIndex(1);
    EXPECT_EQ(prefs.servicePage()->deviceDataSource(), manager);
    EXPECT_EQ(prefs.servicePage()->numberOfRows(), 3);

    auto unpaired = live("Stranger", false);
    prefs.tabs()->setCurrentIndex(0);
    EXPECT_EQ(deviceNames(devices->deviceListController()->viewModel()->devices()),
              (std::vector<std::string>{"Phone", "Stranger", "Old Tablet"}))
        << "switching back rebuilds the list";

    live("Laptop", true, "laptop");
    prefs.refreshDeviceLists();
    auto listed = deviceNames(devices->deviceListController()->viewModel()->devices());
    ASSERT_EQ(listed.size(), 4u);
    // Within a group the source's order holds; the groups come in their order.
    std::sort(listed.begin(), listed.begin() + 2);
    EXPECT_EQ(listed, (std::vector<std::string>{"Laptop", "Phone", "Stranger", "Old Tablet"}));
}

TEST_F(PreferencesTest, WithoutAConfigurationTheHostNameIsEmpty) {
    PreferencesWindowController prefs(host->userDefaults(), manager, [] {});
    prefs.setDeviceDataSource(manager);
    EXPECT_TRUE(prefs.devicePage()->hostNameLabel()->text().isEmpty());
}

TEST_F(PreferencesTest, DeviceTypeChoiceIsStoredAndOddStoredValuesFollowTheRule) {
    auto& prefs = open();
    auto* type = prefs.devicePage()->deviceTypeButton();
    EXPECT_EQ(type->currentIndex(), 0) << "absent reads as desktop";
    type->setCurrentIndex(3);
    emit type->activated(3);
    EXPECT_EQ(host->userDefaults()->integer(Configuration::hostDeviceTypeKey), 3);
    EXPECT_EQ(host->hostDeviceType(), DeviceType::Tablet);

    host->userDefaults()->set(Configuration::hostDeviceTypeKey, Json(7));
    prefs.devicePage()->loadPreferences();
    EXPECT_EQ(type->currentIndex(), -1) << "7 matches no item";
    EXPECT_EQ(DataPacket::identityPacket(*host).body["deviceType"], "unknown");
    EXPECT_TRUE(logs.contains("ui", "7"));

    host->userDefaults()->set(Configuration::hostDeviceTypeKey, Json("tablet"));
    prefs.devicePage()->loadPreferences();
    EXPECT_EQ(type->currentIndex(), 0);
    EXPECT_TRUE(logs.contains("ui", "not a number"));
}

TEST_F(PreferencesTest, UpdateBoxStoresTheUpdatersFlag) {
    auto& prefs = open();
    auto* box = prefs.devicePage()->automaticCheckForUpdates();
    EXPECT_FALSE(box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_TRUE(Updater(host->userDefaults()).automaticallyChecksForUpdates());
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(Updater(host->userDefaults()).automaticallyChecksForUpdates());
}

TEST_F(PreferencesTest, ServiceTableRowsAndCells) {
    ServicePreferencesViewController page;
    ASSERT_EQ(page.numberOfRows(), 1);
    auto* defaults = page.cell(0);
    EXPECT_EQ(defaults->textField()->text(), "Default");
    EXPECT_EQ(defaults->infoLabel()->text(), "All devices");
    EXPECT_TRUE(defaults->actionButton()->isHidden());
    EXPECT_TRUE(defaults->infoButton()->isHidden());

    live("First", true);
    live("Second", true, "fridge");
    remembered("Gone");
    page.setDeviceDataSource(manager);
    ASSERT_EQ(page.numberOfRows(), 4);
    std::vector<QString> shown;
    for (int row = 1; row < 4; ++row) shown.push_back(page.cell(row)->textField()->text());
    EXPECT_EQ(shown.back(), "Gone") << "the remembered device comes after the paired ones";
    for (int row = 1; row < 4; ++row) {
        const auto device = page.cell(row)->device();
        if (device->name() == "Second") {
            EXPECT_EQ(page.cell(row)->infoLabel()->text(), "reachable");
        }
        if (device->name() == "First") {
            EXPECT_EQ(page.cell(row)->infoLabel()->text(), "Phone - reachable");
        }
    }
    EXPECT_EQ(page.cell(3)->infoLabel()->text(), "unreachable") << "a remembered record of no type";
    EXPECT_EQ(page.cell(3)->actionButton()->text(), "Unpair");
}

TEST_F(PreferencesTest, PendingPairingDisablesPairAndTheInfoButtonOpensTheWindowOnlyInAWindow) {
    auto device = live("Phone", false);
    device->requestPairing();
    queue->runPending();
    DeviceListItemView loose;
    loose.setDevice(device);
    EXPECT_EQ(loose.actionButton()->text(), "Pair");
    EXPECT_FALSE(loose.actionButton()->isEnabled());
    loose.showDeviceInfo();
    EXPECT_FALSE(loose.infoWindow()) << "a cell in no window shows nothing";

    QWidget holder;
    auto* cell = new DeviceListItemView(&holder);
    cell->setDevice(device);
    holder.show();
    QTest::mouseClick(cell->infoButton(), Qt::LeftButton);
    auto* info = cell->infoWindow();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->statusLabel()->text(), "Phone - Reachable");
    EXPECT_EQ(info->remoteCertificateLabel()->text(), remoteFingerprint(*device).value());
    EXPECT_EQ(info->localCertificateLabel()->text().size(), 95);

    auto stranger = Device::createOffline(host->deviceConfig("nobody"));
    DeviceInfoWindowController bare(stranger);
    EXPECT_EQ(bare.remoteCertificateLabel()->text(), "-");
    EXPECT_EQ(bare.statusLabel()->text(), "Unreachable") << "unknown type: the reachability word alone";
    EXPECT_TRUE(bare.deviceTypeImage()->pixmap().isNull());
    DeviceInfoWindowController none(nullptr);
    EXPECT_EQ(none.deviceIDLabel()->text(), "-");
}

}  // namespace
}  // namespace orbilane
