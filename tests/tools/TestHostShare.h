#pragma once
// The test host's desktop seams of the share service: the URLs the program opens become
// `opened` event lines (nothing is opened), and the file picker announces itself with a
// `picker` line and waits for the `pick` command's answer.

#include "EventLines.h"
#include "Platform/FilePicker.h"
#include "Platform/UrlOpener.h"

#include <filesystem>
#include <string>
#include <vector>

namespace orbilane::testing {

class RecordingUrlOpenerEvents final : public UrlOpener {
public:
    bool open(const std::string& url) override {
        emitEvent("opened", {{"url", url}});
        return true;
    }
};

class ScriptedFilePicker final : public FilePicker {
public:
    void pickFiles(const std::string& title, Completion done) override {
        pending_ = std::move(done);
        emitEvent("picker", {{"title", title}});
    }
    // The user's answer: these files, or a cancel when there are none.
    void answer(const std::vector<std::string>& files) {
        if (!pending_) return emitEvent("error", {{"command", "pick"}, {"message", "no picker is open"}});
        auto done = std::move(pending_);
        pending_ = nullptr;
        done({files.begin(), files.end()});
    }

private:
    Completion pending_;
};

}  // namespace orbilane::testing
