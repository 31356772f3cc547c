#include "OrbilaneShare/ShareViewModel.h"

#include <algorithm>

namespace orbilane {

const char* toString(DeviceTransferStatus status) {
    switch (status) {
        case DeviceTransferStatus::idle: return "idle";
        case DeviceTransferStatus::transferring: return "transferring";
        case DeviceTransferStatus::sent: return "sent";
        case DeviceTransferStatus::failed: return "failed";
    }
    return "idle";
}

std::string sfSymbolName(const std::string& deviceType) {
    if (deviceType == "desktop") return "desktopcomputer";
    if (deviceType == "laptop") return "laptopcomputer";
    if (deviceType == "phone") return "iphone";
    if (deviceType == "tablet") return "ipad";
    if (deviceType == "tv") return "tv";
    return "display";
}

int sheetHeight(std::size_t deviceCount) {
    if (deviceCount == 0) return 240;
    const std::size_t rows = (deviceCount + 3) / 4;
    if (rows > 4) return 420;
    const int r = static_cast<int>(rows);
    // A row is a bubble: its disc, its name and its status line.
    return std::min(420, r * 90 + (r - 1) * 16 + 32 + 84);
}

ShareViewModel::ShareViewModel(std::size_t deviceCount) : deviceStatuses_(deviceCount, DeviceTransferStatus::idle) {}

void ShareViewModel::setStatus(std::ptrdiff_t index, DeviceTransferStatus status) {
    if (index < 0 || static_cast<std::size_t>(index) >= deviceStatuses_.size()) return;
    deviceStatuses_[static_cast<std::size_t>(index)] = status;
    changed();
}

void ShareViewModel::setCachedItems(std::vector<std::string> bookmarks, std::vector<std::string> texts) {
    cachedBookmarks_ = std::move(bookmarks);
    cachedTexts_ = std::move(texts);
    changed();
}

void ShareViewModel::setCollectingAttachments(bool collecting) {
    isCollectingAttachments_ = collecting;
    changed();
}

bool ShareViewModel::hasInitiatedAnyShare() const {
    return std::any_of(deviceStatuses_.begin(), deviceStatuses_.end(),
                       [](DeviceTransferStatus status) { return status != DeviceTransferStatus::idle; });
}

bool ShareViewModel::isInteractive(std::ptrdiff_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= deviceStatuses_.size()) return false;
    const auto status = deviceStatuses_[static_cast<std::size_t>(index)];
    return status == DeviceTransferStatus::idle || status == DeviceTransferStatus::failed;
}

void ShareViewModel::observe(std::function<void()> observer) { observers_.push_back(std::move(observer)); }

void ShareViewModel::changed() {
    // An observer may add another; run those present now.
    const auto count = observers_.size();
    for (std::size_t i = 0; i < count; ++i) {
        auto observer = observers_[i];
        observer();
    }
}

}  // namespace orbilane
