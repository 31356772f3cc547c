#pragma once
// The clipboard port over QClipboard (the clipboard, not the X selection). Text marked "do not
// sync" carries the hint password managers use, "x-kde-passwordManagerHint: secret", so that
// clipboard managers and our own sync leave it alone; contents another program marked so count
// as "do not sync" too. The change count follows QClipboard's change signal for other
// programs' changes and counts our own writes itself, once each. Main thread; made after the
// application object.

#include "Platform/Clipboard.h"

#include <functional>
#include <memory>

class QObject;

namespace orbilane {

class QtClipboard final : public Clipboard {
public:
    static constexpr const char* secretHintFormat = "x-kde-passwordManagerHint";

    QtClipboard();
    ~QtClipboard() override;

    void setText(std::string_view text, Sync sync) override;
    std::optional<std::string> text() const override;
    bool isDoNotSync() const override;
    std::int64_t changeCount() const override { return count_; }
    std::int64_t clearContents() override;
    // On X11 (and offscreen) Qt signals every change of the clipboard's owner; a Wayland
    // compositor tells only the focused program, so there the counter is polled.
    bool signalsChanges() const override;
    void setChangeHandler(std::function<void()> handler) override { onChange_ = std::move(handler); }

private:
    std::unique_ptr<QObject> context_;
    std::int64_t count_ = 0;
    bool ownChange_ = false;
    bool justCleared_ = false;
    std::function<void()> onChange_;
};

}  // namespace orbilane
