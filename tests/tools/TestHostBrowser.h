#pragma once
// The test host's browser page and alerts for "Browse Files": each call becomes an event line
// (browserConnecting, browserDismissed, browser with the root and the names of the first
// listing, alert), and pages and alerts still show as the program shows them.

#include "EventLines.h"
#include "Files/FileSystem.h"
#include "Platform/AlertPresenter.h"
#include "Services/BrowserPagePresenter.h"

#include <memory>
#include <string>

namespace orbilane::testing {

class ReportingBrowserPages final : public BrowserPagePresenter {
public:
    // The pages the program shows (the control center's), once there is a program.
    void setShown(std::function<std::shared_ptr<BrowserPagePresenter>()> shown) { shown_ = std::move(shown); }

    void presentBrowserConnecting(const std::string& deviceId, const std::string& deviceName,
                                  std::function<void()> onCancel) override {
        emitEvent("browserConnecting", {{"deviceId", deviceId}, {"deviceName", deviceName}});
        if (auto pages = shown()) pages->presentBrowserConnecting(deviceId, deviceName, std::move(onCancel));
    }
    void presentBrowser(std::shared_ptr<FileSystem> fileSystem, const std::string& deviceId) override {
        if (auto pages = shown()) pages->presentBrowser(fileSystem, deviceId);
        const auto root = fileSystem->rootUrl();
        fileSystem->load(root, [fileSystem, deviceId, root](Result<FileSystem::Items, FileError> items,
                                                           std::optional<std::int64_t>) {
            Json names = Json::array();
            if (items) {
                for (const auto& item : *items) names.push_back(item->name());
            }
            emitEvent("browser", {{"deviceId", deviceId},
                                  {"name", fileSystem->name()},
                                  {"root", root.string()},
                                  {"items", names},
                                  {"error", items ? Json() : Json(items.error().description())}});
        });
    }
    void dismissBrowserConnecting(const std::string& deviceId) override {
        emitEvent("browserDismissed", {{"deviceId", deviceId}});
        if (auto pages = shown()) pages->dismissBrowserConnecting(deviceId);
    }

private:
    std::shared_ptr<BrowserPagePresenter> shown() const { return shown_ ? shown_() : nullptr; }

    std::function<std::shared_ptr<BrowserPagePresenter>()> shown_;
};

class ReportingAlerts final : public AlertPresenter {
public:
    explicit ReportingAlerts(std::shared_ptr<AlertPresenter> shown) : shown_(std::move(shown)) {}
    void show(const std::string& message, const std::string& informativeText) override {
        emitEvent("alert", {{"message", message}, {"text", informativeText}});
        if (shown_) shown_->show(message, informativeText);
    }

private:
    std::shared_ptr<AlertPresenter> shown_;
};

}  // namespace orbilane::testing
