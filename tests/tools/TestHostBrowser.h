#pragma once
// The test host's browser page and alerts for "Browse Files": each call becomes an event line
// (browserConnecting, browserDismissed, browser with the root and the names of the first
// listing, alert), and alerts still show as the program shows them.

#include "EventLines.h"
#include "Files/FileSystem.h"
#include "Platform/AlertPresenter.h"
#include "Services/BrowserPagePresenter.h"

#include <memory>
#include <string>

namespace orbilane::testing {

class ReportingBrowserPages final : public BrowserPagePresenter {
public:
    void presentBrowserConnecting(const std::string& deviceId, const std::string& deviceName,
                                  std::function<void()> onCancel) override {
        onCancel_ = std::move(onCancel);
        emitEvent("browserConnecting", {{"deviceId", deviceId}, {"deviceName", deviceName}});
    }
    void presentBrowser(std::shared_ptr<FileSystem> fileSystem, const std::string& deviceId) override {
        shown_ = fileSystem;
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
    }

private:
    std::function<void()> onCancel_;
    std::shared_ptr<FileSystem> shown_;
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
