#pragma once
// The control center's window: the program's main window, made once and kept (closing hides
// it). It owns the one model, hosts the root view, shows and removes the browser page for the
// file browsing service, closes a control panel when input capture ends, and each time it
// becomes the active window asks the LAN transport to announce this host again and refreshes.
// Its size is the primary screen's free area up to 1150 × 580, which is also its minimum; its
// geometry is kept in the user defaults. Main thread only.

#include "Platform/ObserverToken.h"
#include "Platform/UserDefaults.h"
#include "Services/BrowserPagePresenter.h"
#include "UI/ControlCenter/ControlCenterView.h"
#include "UI/ControlCenter/ControlCenterViewModel.h"

#include <QMainWindow>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>

namespace orbilane {

class ControlCenterWindowController : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* geometryKey = "org.zentrovia.Orbilane.controlCenter";
    static constexpr QSize largestSize{1150, 580};

    struct Dependencies {
        std::weak_ptr<DeviceDataSource> deviceDataSource;
        std::weak_ptr<DeviceManager> deviceManager;
        std::shared_ptr<ServiceManager> services;
        std::shared_ptr<UserDefaults> defaults;
        // Whether the relay is registered with its server now.
        std::function<bool()> relayOnline;
        ControlCenterSlots parts;
        // The primary screen's free area; by default the application's primary screen.
        std::optional<QSize> availableScreenSize;
    };

    explicit ControlCenterWindowController(Dependencies dependencies, QWidget* parent = nullptr);
    ~ControlCenterWindowController() override;

    // The window's first size (and minimum) for a screen's free area, or none without a screen.
    static QSize windowSize(std::optional<QSize> availableScreenSize);

    ControlCenterViewModel& viewModel() const { return *model_; }
    ControlCenterView& view() const { return *view_; }

    // Shows the window in front and activates it.
    void showWindow();

    // The browser page, for the file browsing service.
    void presentBrowserConnecting(const std::string& deviceId, const std::string& deviceName,
                                  std::function<void()> onCancel);
    void presentBrowser(std::shared_ptr<FileSystem> fileSystem, const std::string& deviceId);
    void dismissBrowserConnecting(const std::string& deviceId);
    // Those three as the service's interface; it holds the window weakly.
    std::shared_ptr<BrowserPagePresenter> browserPagePresenter();

    // Input capture reported `userInfo` (the notification's): anything but {"capturing": true}
    // closes a control panel; then the model refreshes.
    void inputCaptureStateChanged(const std::any& userInfo);
    // The window became the active one: one announcement, then a refresh.
    void windowDidBecomeKey();

    // Keeps the window's geometry in the user defaults.
    void saveGeometryToDefaults();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    Dependencies dependencies_;
    ControlCenterViewModel* model_ = nullptr;
    ControlCenterView* view_ = nullptr;
    ObserverToken captureObservation_;
    ObserverToken displayObservation_;
    std::shared_ptr<BrowserPagePresenter> presenter_;
};

}  // namespace orbilane
