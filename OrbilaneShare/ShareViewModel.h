#pragma once
// What one share sheet shows: a transfer status per listed device, and the shared items once
// they have been read. The controller is its only writer; the sheet and the test host observe it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

enum class DeviceTransferStatus { idle, transferring, sent, failed };

// "idle", "transferring", "sent", "failed".
const char* toString(DeviceTransferStatus status);

// The symbol drawn for a device type ("phone" -> "iphone"); "display" for any other text.
// Compared exactly: "Phone" is not a phone.
std::string sfSymbolName(const std::string& deviceType);

// The sheet's height for `deviceCount` devices: 240 with none, else rows of four bubbles
// (90 each, 16 between) with 32 of grid margins and 84 of header and buttons, at most 420.
int sheetHeight(std::size_t deviceCount);
inline constexpr int sheetWidth = 410;

class ShareViewModel {
public:
    explicit ShareViewModel(std::size_t deviceCount);

    const std::vector<DeviceTransferStatus>& deviceStatuses() const { return deviceStatuses_; }
    const std::optional<std::vector<std::string>>& cachedBookmarks() const { return cachedBookmarks_; }
    const std::optional<std::vector<std::string>>& cachedTexts() const { return cachedTexts_; }
    bool isCollectingAttachments() const { return isCollectingAttachments_; }

    // An index outside the list changes nothing.
    void setStatus(std::ptrdiff_t index, DeviceTransferStatus status);
    void setCachedItems(std::vector<std::string> bookmarks, std::vector<std::string> texts);
    void setCollectingAttachments(bool collecting);

    // Some device has left idle: the sheet offers "Done", and dismissing completes.
    bool hasInitiatedAnyShare() const;
    // Inside the list and idle or failed: a pick of it is taken. Signed, so that -1 is outside.
    bool isInteractive(std::ptrdiff_t index) const;

    // `observer` runs after every change, for the life of the model.
    void observe(std::function<void()> observer);

private:
    void changed();

    std::vector<DeviceTransferStatus> deviceStatuses_;
    std::optional<std::vector<std::string>> cachedBookmarks_;
    std::optional<std::vector<std::string>> cachedTexts_;
    bool isCollectingAttachments_ = false;
    std::vector<std::function<void()>> observers_;
};

}  // namespace orbilane
