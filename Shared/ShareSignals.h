#pragma once
// The two signals of the hand-off, without arguments: "handoff" (the share program has written
// a hand-off) and "status" (the tray program has written a transfer status). They only say
// that the store changed; the receiver reads the store. The programs send them on the session
// bus (DBusShareSignals); tests record them.

#include "Platform/MainQueue.h"
#include "Platform/ObserverToken.h"

#include <functional>
#include <memory>
#include <string_view>

namespace orbilane {

enum class ShareSignal { handoff, status };

class ShareSignals {
public:
    // On the bus: interface "org.zentrovia.share", members "handoff" and "status", sent from
    // this path; together the names read "org.zentrovia.share.handoff" and ".status".
    static constexpr std::string_view interfaceName = "org.zentrovia.share";
    static constexpr std::string_view objectPath = "/org/zentrovia/share";
    static std::string_view member(ShareSignal signal) { return signal == ShareSignal::handoff ? "handoff" : "status"; }

    virtual ~ShareSignals() = default;

    virtual void send(ShareSignal signal) = 0;
    // `handler` runs on `queue` for each such signal (ours too) while the token lives.
    [[nodiscard]] virtual ObserverToken observe(ShareSignal signal, const std::shared_ptr<MainQueue>& queue,
                                                std::function<void()> handler) = 0;
};

}  // namespace orbilane
