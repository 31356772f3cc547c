#pragma once
// The control center's browser page as the SFTP browsing service drives it: a connecting page
// for a device (with the action that the page's back button runs), the browser over a
// connected file system, and removing the connecting page. Main thread.

#include "Files/FileSystem.h"

#include <functional>
#include <memory>
#include <string>

namespace orbilane {

class BrowserPagePresenter {
public:
    virtual ~BrowserPagePresenter() = default;
    // Selects the device and shows its connecting page in front, replacing any page shown.
    virtual void presentBrowserConnecting(const std::string& deviceId, const std::string& deviceName,
                                          std::function<void()> onCancel) = 0;
    // Shows the browser over `fileSystem` while the page belongs to that device; otherwise drops
    // the file system (which closes its connections).
    virtual void presentBrowser(std::shared_ptr<FileSystem> fileSystem, const std::string& deviceId) = 0;
    // Removes the page only while it is that device's connecting page.
    virtual void dismissBrowserConnecting(const std::string& deviceId) = 0;
};

}  // namespace orbilane
