#pragma once
// A stand-in for the share service's hand-off calls: it records each call as
// "url:<url> -> <device id>" or "text:<text> -> <device id>" and answers as the service
// would for a paired reachable device (a file is queued, a folder skipped, any other URL sent
// as a link), unless `answers` names the URL; texts go unless `textsGo` is false. Its table of
// pending uploads is the real one.

#include "Services/Share/ExtensionShareService.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

class RecordingExtensionShareService final : public ExtensionShareService {
public:
    explicit RecordingExtensionShareService(std::shared_ptr<ShareHandoffChannel> channel)
        : pending_(std::move(channel)) {}

    ExtensionShareResult shareFromExtension(const Url& url, const std::shared_ptr<Device>& device) override {
        calls.push_back("url:" + url.string() + " -> " + device->id());
        if (auto answer = answers.find(url.string()); answer != answers.end()) return answer->second;
        if (!url.isFileUrl()) return ExtensionShareResult::sentWithoutPayload;
        return url.hasDirectoryPath() ? ExtensionShareResult::skipped : ExtensionShareResult::fileUploadQueued;
    }

    bool shareFromExtension(const std::string& text, const std::shared_ptr<Device>& device) override {
        calls.push_back("text:" + text + " -> " + device->id());
        return textsGo;
    }

    PendingExtensionUploads& pendingExtensionUploads() override { return pending_; }

    std::map<std::string, ExtensionShareResult> answers;
    bool textsGo = true;
    std::vector<std::string> calls;

private:
    PendingExtensionUploads pending_;
};

}  // namespace orbilane::testing
