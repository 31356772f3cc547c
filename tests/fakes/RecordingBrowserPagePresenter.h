#pragma once
// A browser page that records what the service asked of it and keeps the cancel action and the
// file system it was handed.

#include "Services/BrowserPagePresenter.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

class RecordingBrowserPagePresenter final : public BrowserPagePresenter {
public:
    // "connecting <id> <name>", "browser <id>", "dismiss <id>", in order.
    std::vector<std::string> calls;
    std::function<void()> onCancel;
    std::shared_ptr<FileSystem> fileSystem;

    void presentBrowserConnecting(const std::string& deviceId, const std::string& deviceName,
                                  std::function<void()> cancel) override {
        calls.push_back("connecting " + deviceId + " " + deviceName);
        onCancel = std::move(cancel);
    }
    void presentBrowser(std::shared_ptr<FileSystem> shown, const std::string& deviceId) override {
        calls.push_back("browser " + deviceId);
        fileSystem = std::move(shown);
    }
    void dismissBrowserConnecting(const std::string& deviceId) override { calls.push_back("dismiss " + deviceId); }
};

}  // namespace orbilane::testing
