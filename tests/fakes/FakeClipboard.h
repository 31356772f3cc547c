#pragma once
// A clipboard in memory that remembers each write and whether it was marked "do not sync".

#include "Platform/Clipboard.h"

#include <optional>
#include <string>
#include <vector>

namespace orbilane::testing {

class FakeClipboard final : public Clipboard {
public:
    struct Write {
        std::string text;
        Sync sync;
    };

    void setText(const std::string& text, Sync sync) override {
        writes.push_back({text, sync});
        text_ = text;
        doNotSync_ = sync == Sync::doNotSync;
    }
    std::optional<std::string> text() const override { return text_; }
    bool isDoNotSync() const override { return doNotSync_; }

    // Another program copies text.
    void copyFromElsewhere(const std::string& text) {
        text_ = text;
        doNotSync_ = false;
    }

    std::vector<Write> writes;

private:
    std::optional<std::string> text_;
    bool doNotSync_ = false;
};

}  // namespace orbilane::testing
