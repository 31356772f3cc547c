#pragma once
// A clipboard in memory that remembers each write and whether it was marked "do not sync",
// keeps the change count as the port describes it, and counts reads of its contents. With
// `notifies` set it runs the change handler on another program's change, as Qt's does on X11.

#include "Platform/Clipboard.h"

#include <functional>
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

    void setText(std::string_view text, Sync sync) override {
        writes.push_back({std::string(text), sync});
        text_ = text;
        doNotSync_ = sync == Sync::doNotSync;
        if (!justCleared_) ++count_;
        justCleared_ = false;
    }
    std::optional<std::string> text() const override {
        ++reads;
        return text_;
    }
    bool isDoNotSync() const override { return doNotSync_; }
    std::int64_t changeCount() const override { return count_; }
    std::int64_t clearContents() override {
        text_.reset();
        doNotSync_ = false;
        justCleared_ = true;
        return ++count_;
    }

    bool signalsChanges() const override { return notifies; }
    void setChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
    bool hasChangeHandler() const { return handler_ != nullptr; }

    // Another program copies text.
    void copyFromElsewhere(const std::string& text, Sync sync = Sync::allowed) {
        text_ = text;
        doNotSync_ = sync == Sync::doNotSync;
        justCleared_ = false;
        ++count_;
        changedElsewhere();
    }
    // Another program copies something that is not text (an image, files).
    void copyNonTextFromElsewhere() {
        text_.reset();
        doNotSync_ = false;
        justCleared_ = false;
        ++count_;
        changedElsewhere();
    }

    std::vector<Write> writes;
    mutable int reads = 0;
    bool notifies = false;

private:
    void changedElsewhere() {
        if (!notifies) return;
        if (auto handler = handler_) handler();
    }

    std::function<void()> handler_;
    std::optional<std::string> text_;
    bool doNotSync_ = false;
    bool justCleared_ = false;
    std::int64_t count_ = 0;
};

}  // namespace orbilane::testing
