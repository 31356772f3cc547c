#include "UI/ControlCenter/ControlCenterWindowController.h"

#include "Core/Lan/ConnectionProvider.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Services/RemoteDisplay/RemoteDisplayService.h"
#include "Services/RemoteInput/MacToRemoteInputService.h"
#include "UI/ControlCenter/Palette.h"
#include "UI/Views/WindowPlacement.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QScreen>

#include <nlohmann/json.hpp>

namespace orbilane {

namespace {

class WindowBrowserPagePresenter final : public BrowserPagePresenter {
public:
    explicit WindowBrowserPagePresenter(ControlCenterWindowController* window) : window_(window) {}
    void presentBrowserConnecting(const std::string& deviceId, const std::string& deviceName,
                                  std::function<void()> onCancel) override {
        if (window_) window_->presentBrowserConnecting(deviceId, deviceName, std::move(onCancel));
    }
    void presentBrowser(std::shared_ptr<FileSystem> fileSystem, const std::string& deviceId) override {
        if (window_) window_->presentBrowser(std::move(fileSystem), deviceId);
    }
    void dismissBrowserConnecting(const std::string& deviceId) override {
        if (window_) window_->dismissBrowserConnecting(deviceId);
    }

private:
    QPointer<ControlCenterWindowController> window_;
};

}  // namespace

QSize ControlCenterWindowController::windowSize(std::optional<QSize> available) {
    if (!available || available->isEmpty()) return largestSize;
    return available->boundedTo(largestSize);
}

ControlCenterWindowController::ControlCenterWindowController(Dependencies dependencies, QWidget* parent)
    : QMainWindow(parent), dependencies_(std::move(dependencies)) {
    setObjectName(QStringLiteral("controlCenterWindow"));
    // The window manager shows the title, so it says which window this is.
    setWindowTitle(tr("Control Center — Orbilane"));
    model_ = new ControlCenterViewModel(dependencies_.deviceDataSource, dependencies_.deviceManager,
                                        dependencies_.services, this);
    palette::apply(this);

    std::optional<QSize> available = dependencies_.availableScreenSize;
    if (!available) {
        if (auto* screen = QGuiApplication::primaryScreen()) available = screen->availableGeometry().size();
    }
    const QSize size = windowSize(available);
    view_ = new ControlCenterView(*model_, dependencies_.defaults, dependencies_.relayOnline, dependencies_.parts, this);
    // The screen sets the window's floor, even below the view's own.
    view_->setMinimumSize(size);
    setCentralWidget(view_);
    setMinimumSize(size);
    resize(size);
    if (auto* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    if (dependencies_.defaults) {
        if (auto saved = dependencies_.defaults->string(geometryKey)) {
            const auto bytes = QByteArray::fromBase64(QByteArray::fromStdString(*saved));
            if (!restoreGeometry(bytes)) {
                Logger::ui().notice("The saved control center geometry is not one of ours; ignored");
            }
        }
    }

    captureObservation_ = NotificationCenter::defaultCenter().addObserver(
        MacToRemoteInputService::captureStateChangedNotification,
        [window = QPointer<ControlCenterWindowController>(this)](const Notification& notification) {
            if (window) window->inputCaptureStateChanged(notification.userInfo);
        });
    // A display session or viewer that starts, stops or fails, or a session's notice, changes
    // the selected device's actions: its grid item and an open display panel follow at once.
    displayObservation_ = NotificationCenter::defaultCenter().addObserver(
        RemoteDisplayService::actionsChangedNotification,
        [window = QPointer<ControlCenterWindowController>(this)](const Notification&) {
            if (window) window->model_->refresh();
        });
}

ControlCenterWindowController::~ControlCenterWindowController() = default;

void ControlCenterWindowController::showWindow() { showInFront(*this); }

void ControlCenterWindowController::presentBrowserConnecting(const std::string& deviceId,
                                                             const std::string& deviceName,
                                                             std::function<void()> onCancel) {
    model_->refresh();
    model_->setSelectedDeviceId(deviceId);
    model_->setBrowser(ControlCenterViewModel::BrowserPage{
        deviceId, ControlCenterViewModel::BrowserPage::Connecting{deviceName, std::move(onCancel)}});
    showWindow();
}

void ControlCenterWindowController::presentBrowser(std::shared_ptr<FileSystem> fileSystem,
                                                   const std::string& deviceId) {
    const auto& page = model_->browser();
    if (!page || page->deviceId != deviceId) return;
    model_->setBrowser(
        ControlCenterViewModel::BrowserPage{deviceId, ControlCenterViewModel::BrowserPage::Ready{std::move(fileSystem)}});
}

void ControlCenterWindowController::dismissBrowserConnecting(const std::string& deviceId) {
    const auto& page = model_->browser();
    if (!page || page->deviceId != deviceId || !page->isConnecting()) return;
    model_->setBrowser(std::nullopt);
}

std::shared_ptr<BrowserPagePresenter> ControlCenterWindowController::browserPagePresenter() {
    if (!presenter_) presenter_ = std::make_shared<WindowBrowserPagePresenter>(this);
    return presenter_;
}

void ControlCenterWindowController::inputCaptureStateChanged(const std::any& userInfo) {
    bool capturing = false;
    if (const auto* info = std::any_cast<nlohmann::json>(&userInfo)) {
        if (info->is_object()) {
            auto it = info->find("capturing");
            capturing = it != info->end() && it->is_boolean() && it->get<bool>();
        }
    }
    const auto& panel = model_->actionPanel();
    if (!capturing && panel && panel->kind == ControlCenterViewModel::ActionPanel::Kind::control) {
        model_->setActionPanel(std::nullopt);
    }
    model_->refresh();
}

void ControlCenterWindowController::windowDidBecomeKey() {
    NotificationCenter::defaultCenter().post(ConnectionProvider::broadcastAnnouncementNotification);
    model_->refresh();
}

void ControlCenterWindowController::saveGeometryToDefaults() {
    if (dependencies_.defaults) dependencies_.defaults->set(geometryKey, saveGeometry().toBase64().toStdString());
}

bool ControlCenterWindowController::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) windowDidBecomeKey();
    return QMainWindow::event(event);
}

void ControlCenterWindowController::keyPressEvent(QKeyEvent* event) {
    // What no field or button of the window took: Escape closes the side panel, as its close
    // button does.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && model_->actionPanel()) {
        model_->setActionPanel(std::nullopt);
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void ControlCenterWindowController::closeEvent(QCloseEvent* event) {
    // Accepted, so that quitting is not held up; without delete-on-close the window is only
    // hidden, and its model and page stay for the next opening.
    saveGeometryToDefaults();
    QMainWindow::closeEvent(event);
}

}  // namespace orbilane
