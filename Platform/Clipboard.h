#pragma once
// The desktop's clipboard (the one Ctrl+C fills, not the X selection). Contents may be marked
// "do not sync": a one-time code we copy for the user, or a secret a password manager put
// there. Clipboard sync must never send such contents to another device. Main thread only.
//
// A change counter tells pollers that the contents changed without reading them (reading can
// block on another program that owns the clipboard and does not answer): every change by
// another program bumps it, clearing bumps it, and each of our own writes bumps it once,
// except a write straight after clearing, which belongs to the clearing's count. Where the
// desktop tells of changes, a handler hears of them and no polling is needed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orbilane {

class Clipboard {
public:
    enum class Sync { allowed, doNotSync };

    virtual ~Clipboard() = default;

    // Replaces the contents with plain text.
    virtual void setText(std::string_view text, Sync sync) = 0;
    // The contents as plain text; none when they hold no text.
    virtual std::optional<std::string> text() const = 0;
    // True when the current contents are marked "do not sync", by us or by another program.
    virtual bool isDoNotSync() const = 0;

    virtual std::int64_t changeCount() const = 0;
    // Empties the clipboard; returns the new change count, which the next setText keeps.
    virtual std::int64_t clearContents() = 0;

    // Whether another program's change runs the change handler. Where it does, a user of the
    // counter waits for the handler instead of polling.
    virtual bool signalsChanges() const { return false; }
    // Runs on the main thread after another program changed the contents (our own writes do
    // not run it); one handler at a time, null for none.
    virtual void setChangeHandler(std::function<void()> handler) { (void)handler; }
};

}  // namespace orbilane
