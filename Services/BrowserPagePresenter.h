#pragma once
// Where a device's remote files are browsed: the control center's browser page. The file
// browsing service shows a connecting page while it sets up the connection, hands over the
// connected file system once it is up (the page builds its browser over it), or takes the
// connecting page away when the connection failed. Main thread only.

#include <functional>
#include <memory>
#include <string>

namespace orbilane {

// The connected remote file system a ready page browses; the file browsing service defines it.
class FileSystem;

class BrowserPagePresenter {
public:
    virtual ~BrowserPagePresenter() = default;

    // Selects the device and shows its connecting page, replacing any page without calling that
    // page's `onCancel`; brings the window to the front. `onCancel` runs when the user leaves the
    // page before the browser is ready.
    virtual void presentBrowserConnecting(const std::string& deviceId, const std::string& deviceName,
                                          std::function<void()> onCancel) = 0;
    // Only while the page shown is that device's (connecting or ready): shows the browser over
    // `fileSystem`. Otherwise the file system is not kept.
    virtual void presentBrowser(std::shared_ptr<FileSystem> fileSystem, const std::string& deviceId) = 0;
    // Only while the page shown is that device's and still connecting: removes it, without
    // calling its `onCancel`.
    virtual void dismissBrowserConnecting(const std::string& deviceId) = 0;
};

}  // namespace orbilane
