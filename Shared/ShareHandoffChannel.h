#pragma once
// Both ends of the hand-off between the share program and the tray program: the shared store
// and the two signals, with the one rule that ties them: every write comes before the signal
// that announces it. docs/handoff.md describes the exchange.

#include "Shared/AppDefaultsStore.h"
#include "Shared/ShareSignals.h"

#include <memory>
#include <string>

namespace orbilane {

class ShareHandoffChannel {
public:
    ShareHandoffChannel(AppDefaultsStore store, std::shared_ptr<ShareSignals> shareSignals);

    AppDefaultsStore& store() { return store_; }
    const AppDefaultsStore& store() const { return store_; }

    // ---- The tray program

    // Writes the device's status, then sends "status" (also when the write failed, so that the
    // share program reads what there is).
    void reportTransferStatus(const std::string& deviceId, ShareTransferStatus status);
    [[nodiscard]] ObserverToken observeHandoffs(const std::shared_ptr<MainQueue>& queue, std::function<void()> handler);

    // ---- The share program

    // Writes the hand-off (all three keys), then sends "handoff".
    void handOff(const ShareHandoffRecord& handoff);
    [[nodiscard]] ObserverToken observeStatuses(const std::shared_ptr<MainQueue>& queue, std::function<void()> handler);

private:
    AppDefaultsStore store_;
    std::shared_ptr<ShareSignals> signals_;
};

}  // namespace orbilane
