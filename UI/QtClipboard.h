#pragma once
// The clipboard port over QClipboard (the clipboard, not the X selection). Text marked "do not
// sync" carries the hint password managers use, "x-kde-passwordManagerHint: secret", so that
// clipboard managers and our own sync leave it alone; contents another program marked so count
// as "do not sync" too. Main thread.

#include "Platform/Clipboard.h"

namespace orbilane {

class QtClipboard final : public Clipboard {
public:
    static constexpr const char* secretHintFormat = "x-kde-passwordManagerHint";

    void setText(const std::string& text, Sync sync) override;
    std::optional<std::string> text() const override;
    bool isDoNotSync() const override;
};

}  // namespace orbilane
