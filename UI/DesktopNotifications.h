#pragma once
// The program's notification center: the freedesktop backend with what only the user interface
// has: images decoded with Qt, the reply dialog for servers without inline replies, and the
// application's active state (one of our windows has focus), which lets the presenter choose
// how a notification is shown. Make it on the GUI thread, after the QApplication. The header
// names no D-Bus type, so it mixes with Qt's keywords.

#include "Platform/NotificationImage.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace orbilane {

class DBusConnection;
class FreedesktopNotificationCenter;
class MainQueue;

// Images larger than this on a side are scaled down; ones whose header says more than
// maxDecodedPixels are not decoded at all.
inline constexpr int maxNotificationImageSide = 256;
inline constexpr long long maxDecodedPixels = 4096LL * 4096LL;

// RGBA pixels of an image file for the "image-data" hint; none when it does not decode. Any thread.
std::optional<NotificationImage> decodeNotificationImage(const std::filesystem::path& path);

// `connection`: the session bus; null opens it (none: no server, every post a log line).
std::shared_ptr<FreedesktopNotificationCenter> makeDesktopNotificationCenter(
    std::shared_ptr<DBusConnection> connection = nullptr, std::shared_ptr<MainQueue> callbackQueue = nullptr);

}  // namespace orbilane
