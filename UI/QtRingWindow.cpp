#include "UI/QtRingWindow.h"

#include "UI/FindMyDeviceWindow.h"
#include "UI/Views/WindowPlacement.h"

namespace orbilane {

QtRingWindow::~QtRingWindow() { close(); }

void QtRingWindow::show(const std::string& initiatorName, std::function<void()> stopRequested) {
    close();
    auto* window = new FindMyDeviceWindow(QString::fromStdString(initiatorName));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setStopRequested(std::move(stopRequested));
    window_ = window;
    showInFront(*window);
}

void QtRingWindow::close() {
    if (window_) window_->dismiss();
    window_.clear();
}

}  // namespace orbilane
