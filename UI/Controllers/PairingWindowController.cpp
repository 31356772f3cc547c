#include "UI/Controllers/PairingWindowController.h"

#include "Core/Devices/Device.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "UI/Controllers/PairingViewModel.h"
#include "UI/Views/PairingWindow.h"
#include "UI/Views/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>

namespace orbilane {

std::map<std::string, std::shared_ptr<PairingWindowController>>& PairingWindowController::windows() {
    // Never destroyed: controllers own widgets, which must not outlive the application object
    // that exit-time destructors would run after.
    static auto* table = new std::map<std::string, std::shared_ptr<PairingWindowController>>();
    return *table;
}

const std::map<std::string, std::shared_ptr<PairingWindowController>>& PairingWindowController::activeWindows() {
    return windows();
}

std::shared_ptr<PairingWindowController> PairingWindowController::activeWindow(const std::string& deviceId) {
    auto it = windows().find(deviceId);
    return it == windows().end() ? nullptr : it->second;
}

void PairingWindowController::show(const std::shared_ptr<Device>& device, PairingState state) {
    if (!device) return;
    if (auto previous = activeWindow(device->id())) {
        // The request the old window showed is the one still pending (or the one the caller
        // has just made): closing it must not withdraw it.
        previous->suppressAutoDeclineOnClose_ = true;
        previous->close();
    }
    auto controller = create(device, state);
    windows()[device->id()] = controller;
    auto* window = controller->window();
    if (!window) return;
    if (state == PairingState::incomingRequest) {
        // A peer's request comes while the user is busy elsewhere: the window must not take the
        // keyboard, or a Return typed into another program would accept the pairing. It shows
        // above the others; keys reach it once the user moves to it.
        window->setAttribute(Qt::WA_ShowWithoutActivating, true);
        window->show();
        return;
    }
    showInFront(*window);
}

void PairingWindowController::bringToFront(const std::string& deviceId) {
    auto controller = activeWindow(deviceId);
    if (!controller || !controller->window()) return;
    auto* window = controller->window();
    showInFront(*window);
}

std::optional<PairingState> PairingWindowController::state(const std::string& deviceId) {
    if (auto controller = activeWindow(deviceId)) return controller->viewModel().state();
    return std::nullopt;
}

void PairingWindowController::updateState(const std::string& deviceId, PairingState state) {
    if (auto controller = activeWindow(deviceId)) controller->viewModel().setState(state);
}

std::shared_ptr<PairingWindowController> PairingWindowController::create(const std::shared_ptr<Device>& device,
                                                                         PairingState state) {
    auto controller = std::make_shared<PairingWindowController>(Passkey{}, device, state);
    controller->applyWindowSize(state);
    controller->setupCallbacks(device);
    std::weak_ptr<PairingWindowController> weak = controller;
    controller->window_->setCloseHandler([weak] {
        if (auto self = weak.lock()) self->windowDidClose();
    });
    controller->subscribeToState();
    return controller;
}

PairingWindowController::PairingWindowController(Passkey, const std::shared_ptr<Device>& device, PairingState state)
    : viewModel_(std::make_unique<PairingViewModel>(device, state)),
      deviceId_(device->id()),
      window_(new PairingWindow(viewModel_.get())) {}

PairingWindowController::~PairingWindowController() {
    cancelStateSubscription();
    incomingRequestEnded();
    if (window_) {
        window_->setCloseHandler(nullptr);
        window_->hide();
        // Later: this may run inside one of the window's own event handlers.
        window_->deleteLater();
    }
}

PairingWindow* PairingWindowController::window() const {
    return window_.data();
}

void PairingWindowController::applyWindowSize(PairingState state) {
    if (!window_) return;
    QScreen* screen = window_->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QSize size = PairingWindow::sizeFor(state);
    window_->setFixedSize(size);
    QRect frame(QPoint(0, 0), size);
    frame.moveCenter(screen->availableGeometry().center());
    window_->setGeometry(frame);
}

void PairingWindowController::setupCallbacks(const std::shared_ptr<Device>& device) {
    std::weak_ptr<PairingWindowController> weakSelf = shared_from_this();
    std::weak_ptr<Device> weakDevice = device;
    viewModel_->onAccept = [weakDevice] {
        auto device = weakDevice.lock();
        if (!device) return;
        Logger::ui().debug("Pairing window: user accepted pairing for {}", device->name());
        // The window stays open and waits for the result.
        device->acceptPairing();
    };
    viewModel_->onDecline = [weakSelf] {
        if (auto self = weakSelf.lock()) self->answer("declined");
    };
    viewModel_->onCancel = [weakSelf] {
        if (auto self = weakSelf.lock()) self->answer("cancelled");
    };
    viewModel_->onDismiss = [weakSelf] {
        if (auto self = weakSelf.lock()) self->close();
    };
}

void PairingWindowController::answer(const char* verb) {
    auto keep = shared_from_this();
    auto device = viewModel_->device();
    Logger::ui().debug("Pairing window: user {} pairing for {}", verb,
                       device ? device->name() : viewModel_->deviceName());
    suppressAutoDeclineOnClose_ = true;
    if (device) device->declinePairing();
    // Also without the device: a window nobody can answer must still go away.
    close();
}

void PairingWindowController::subscribeToState() {
    // The size follows the state after the change has been applied, so it goes through the
    // main queue; the current state is delivered at once as well.
    std::weak_ptr<PairingWindowController> weak = shared_from_this();
    auto deliver = [weak](PairingState state) {
        auto queue = MainQueue::main();
        if (!queue) return;
        queue->post([weak, state] {
            if (auto self = weak.lock()) self->applyWindowSize(state);
        });
    };
    stateCancellable_ = QObject::connect(viewModel_.get(), &PairingViewModel::stateChanged, viewModel_.get(),
                                         [weak, deliver](PairingState state) {
                                             if (auto self = weak.lock(); self && state != PairingState::incomingRequest) {
                                                 self->incomingRequestEnded();
                                             }
                                             deliver(state);
                                         });
    deliver(viewModel_->state());
}

void PairingWindowController::setIncomingRequestEndHandler(std::function<void()> handler) {
    if (viewModel_->state() != PairingState::incomingRequest || closed_) {
        if (handler) handler();
        return;
    }
    incomingRequestEnded_ = std::move(handler);
}

void PairingWindowController::incomingRequestEnded() {
    if (auto handler = std::exchange(incomingRequestEnded_, nullptr)) handler();
}

void PairingWindowController::cancelStateSubscription() {
    if (stateCancellable_) {
        QObject::disconnect(*stateCancellable_);
        stateCancellable_.reset();
    }
}

void PairingWindowController::close() {
    // The table may hold the last reference to this controller.
    auto keep = shared_from_this();
    if (closed_) return;
    cancelStateSubscription();
    removeFromActiveWindows();
    if (window_) window_->close();
    // A window that was never shown may close without a close event.
    windowDidClose();
    if (window_) window_->hide();
}

void PairingWindowController::windowDidClose() {
    if (closed_) return;
    closed_ = true;
    cancelStateSubscription();
    windowWillClose();
    incomingRequestEnded();
}

void PairingWindowController::windowWillClose() {
    if (!suppressAutoDeclineOnClose_ && isRequestState(viewModel_->state())) {
        Logger::ui().debug("Pairing window closed while pairing in progress - cancelling");
        if (auto device = viewModel_->device()) device->declinePairing();
    }
    removeFromActiveWindows();
}

void PairingWindowController::removeFromActiveWindows() {
    auto& table = windows();
    auto it = table.find(deviceId_);
    // A newer window for the same device keeps its entry.
    if (it != table.end() && it->second.get() == this) table.erase(it);
}

}  // namespace orbilane
