#pragma once
// The welcome window of a first start: a welcome page, a page on getting KDE Connect for the
// other devices, a pairing page with the device list, and a closing page. Back stops at the
// first page and Continue at the last; Finish or closing the window ends it and calls the
// dismiss handler. The first page is titled "Welcome to Orbilane", the others "Quick Setup".
// Each page's forward button (Get Started, Continue, Finish) takes the focus when the page
// comes into view, and Return presses it unless the focus is on Back or on a widget that takes
// Return itself.

#include "Core/Devices/DeviceManager.h"
#include "UI/Controllers/DevicesListViewModel.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QPushButton;
class QStackedWidget;

namespace orbilane {

class DeviceListController;

class WelcomeWindowController : public QWidget {
    Q_OBJECT

public:
    enum Page { welcomePage = 0, appsPage = 1, pairingPage = 2, donePage = 3, pageCount = 4 };
    using DismissHandler = std::function<void(WelcomeWindowController*)>;

    static constexpr const char* documentationAddress = "https://userbase.kde.org/KDEConnect";
    static constexpr const char* linuxAddress = "https://kdeconnect.kde.org/";
    static constexpr const char* androidAddress = "https://kdeconnect.kde.org/download.html";
    static constexpr const char* zorinAndroidAddress =
        "https://play.google.com/store/apps/details?id=com.zorinos.zorin_connect";

    WelcomeWindowController(std::weak_ptr<DeviceManager> deviceManager,
                            DevicesListViewModel::Sweep sweep = DevicesListViewModel::defaultSweep(),
                            QWidget* parent = nullptr);

    DismissHandler dismissHandler;

    const std::shared_ptr<DeviceDataSource>& deviceDataSource() const { return deviceDataSource_; }
    void setDeviceDataSource(std::shared_ptr<DeviceDataSource> source) { deviceDataSource_ = std::move(source); }

    int selectedTabViewItemIndex() const;
    void setSelectedTabViewItemIndex(int index);
    void back();
    void forward();
    void finish();
    // Rebuilds the pairing page's list, only while that page is shown.
    void refreshDeviceLists();
    DeviceListController* deviceListController() const { return deviceList_; }
    QWidget* page(int index) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* makePage(const QString& heading, QWidget* body, bool canGoBack, bool isLast);

    std::shared_ptr<DeviceDataSource> deviceDataSource_;
    QStackedWidget* pages_ = nullptr;
    DeviceListController* deviceList_ = nullptr;
    std::vector<QPushButton*> forwardButtons_;  // one per page: Get Started, Continue, Finish
};

}  // namespace orbilane
