// The device list, preferences, device information, welcome, about and loading windows drawn
// on the test X server, read back from the server and saved as build/screenshots/<name>.png
// for a person to look at. A test fails when the window crashes, is not drawn or is nearly
// empty.

#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "ScreenshotSupport.h"
#include "UI/Controllers/AboutWindowController.h"
#include "UI/Controllers/DeviceInfoWindowController.h"
#include "UI/Controllers/DeviceListController.h"
#include "UI/Controllers/LoadingWindowController.h"
#include "UI/Controllers/PreferencesWindowController.h"
#include "UI/Controllers/WelcomeWindowController.h"
#include "UI/QtMainQueue.h"
#include "UI/Views/DeviceInfoView.h"
#include "UiTestSupport.h"

#include <QLabel>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orbilane {
namespace {

using testing::FakeLink;
using Kind = Connection::TransportKind;

enum class Shot {
    listEmpty,
    listFull,
    preferencesDevices,
    preferencesServices,
    infoSheet,
    infoWindow,
    welcome0,
    welcome1,
    welcome2,
    welcome3,
    about,
    loading,
};

struct ShotCase {
    const char* name;
    Shot shot;
};

class DeviceWindowsScreenshotTest : public ::testing::TestWithParam<ShotCase> {
protected:
    void SetUp() override {
        if (!testing::screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
        services->setConfiguration(host);
    }
    void TearDown() override {
        window.reset();
        testing::processQtEvents();
        if (lanProvider) lanProvider->dispose();
    }

    // A frozen clock: nothing times out while we look.
    std::shared_ptr<QtMainQueue> main =
        std::make_shared<QtMainQueue>([] { return MainQueue::Clock::time_point(std::chrono::hours(1000)); });
    testing::ScopedMainQueue scope{main};
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> lanProvider = ConnectionProvider::create(host);
    std::vector<std::shared_ptr<FakeLink>> links;
    std::unique_ptr<QWidget> window;

    std::shared_ptr<Device> arrive(const std::string& name, const std::string& type, std::vector<Kind> kinds,
                                   PairingStatus status) {
        testing::Peer peer;
        peer.name = name;
        peer.type = type;
        std::shared_ptr<FakeLink> first;
        for (auto kind : kinds) {
            auto link = FakeLink::open(host, peer.identity(), kind, peer.certificate());
            testing::processQtEvents();
            manager->connectionProviderDidCreateConnection(*lanProvider, link);
            testing::processQtEvents();
            links.push_back(link);
            if (!first) first = link;
        }
        auto device = manager->device(peer.id());
        if (status == PairingStatus::Requested) device->requestPairing();
        if (status == PairingStatus::RequestedByPeer || status == PairingStatus::Paired) first->receivePair(true);
        testing::processQtEvents();
        if (status == PairingStatus::Paired) device->acceptPairing();
        testing::processQtEvents();
        return device;
    }

    void populate() {
        arrive("Pixel 8", "phone", {Kind::lan, Kind::bluetooth}, PairingStatus::Paired);
        arrive("Galaxy Tab S9", "tablet", {Kind::lan}, PairingStatus::Unpaired);
        arrive("ThinkPad", "laptop", {Kind::relay}, PairingStatus::Requested);
        arrive("<b>Living Room</b> & <img src=x>", "tv", {Kind::lan}, PairingStatus::Unpaired);
        arrive("Mystery box", "fridge", {Kind::lan}, PairingStatus::Unpaired);
        testing::Peer away;
        testing::storePeer(*host, away.id(), away.certificate());
        host->deviceConfig(away.id())->setName("Old Desktop");
    }

    std::unique_ptr<QWidget> make(Shot shot) {
        const auto noSweep = [] {};
        switch (shot) {
            case Shot::listEmpty:
            case Shot::listFull: {
                if (shot == Shot::listFull) populate();
                auto list = std::make_unique<DeviceListController>(manager, noSweep);
                list->setDeviceDataSource(manager);
                list->resize(460, 420);
                return list;
            }
            case Shot::preferencesDevices:
            case Shot::preferencesServices: {
                populate();
                auto prefs = std::make_unique<PreferencesWindowController>(host->userDefaults(), manager, noSweep);
                prefs->setDeviceDataSource(manager);
                prefs->setConfig(host);
                if (shot == Shot::preferencesServices) prefs->tabs()->setCurrentIndex(1);
                return prefs;
            }
            case Shot::infoSheet:
            case Shot::infoWindow: {
                auto device = arrive("Pixel 8", "phone", {Kind::lan}, PairingStatus::Paired);
                if (shot == Shot::infoSheet) return std::make_unique<DeviceInfoView>(device);
                return std::make_unique<DeviceInfoWindowController>(device);
            }
            case Shot::welcome0:
            case Shot::welcome1:
            case Shot::welcome2:
            case Shot::welcome3: {
                populate();
                auto welcome = std::make_unique<WelcomeWindowController>(manager, noSweep);
                welcome->setDeviceDataSource(manager);
                welcome->setSelectedTabViewItemIndex(static_cast<int>(shot) - static_cast<int>(Shot::welcome0));
                return welcome;
            }
            case Shot::about: return std::make_unique<AboutWindowController>(AboutInfo::program());
            case Shot::loading: {
                auto loading = std::make_unique<LoadingWindowController>();
                loading->titleLabel()->setText(QStringLiteral("Opening file holiday-photos.zip"));
                loading->hintLabel()->setText(QStringLiteral("Cancel opening"));
                loading->imageView()->setPixmap(QIcon(QStringLiteral(":/icons/statusBarIcon.svg")).pixmap(32, 32));
                return loading;
            }
        }
        return nullptr;
    }
};

void PrintTo(const ShotCase& c, std::ostream* os) { *os << c.name; }

TEST_P(DeviceWindowsScreenshotTest, IsDrawn) {
    window = make(GetParam().shot);
    ASSERT_TRUE(window);
    const QImage image = testing::grabFromServer(*window);
    ASSERT_FALSE(image.isNull()) << "the window was never drawn";
    const auto path = testing::saveScreenshot(image, GetParam().name);
    std::printf("screenshot: %s\n", path.c_str());
    EXPECT_GE(image.width(), 200);
    EXPECT_GE(image.height(), 100);
    // Texts, symbols and buttons make a good share of a drawn window; an empty or uniformly
    // filled one has next to nothing.
    EXPECT_GT(testing::detailShare(image), 0.02) << path;
    window->close();
}

INSTANTIATE_TEST_SUITE_P(
    Windows, DeviceWindowsScreenshotTest,
    ::testing::Values(ShotCase{"list-empty", Shot::listEmpty}, ShotCase{"list-full", Shot::listFull},
                      ShotCase{"preferences-devices", Shot::preferencesDevices},
                      ShotCase{"preferences-services", Shot::preferencesServices},
                      ShotCase{"info-sheet", Shot::infoSheet}, ShotCase{"info-window", Shot::infoWindow},
                      ShotCase{"welcome-0-welcome", Shot::welcome0}, ShotCase{"welcome-1-apps", Shot::welcome1},
                      ShotCase{"welcome-2-pairing", Shot::welcome2}, ShotCase{"welcome-3-done", Shot::welcome3},
                      ShotCase{"about", Shot::about}, ShotCase{"loading", Shot::loading}),
    [](const auto& info) { return testing::testNameOf(info.param.name); });

}  // namespace
}  // namespace orbilane
