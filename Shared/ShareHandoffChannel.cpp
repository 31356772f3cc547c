#include "Shared/ShareHandoffChannel.h"

namespace orbilane {

ShareHandoffChannel::ShareHandoffChannel(AppDefaultsStore store, std::shared_ptr<ShareSignals> shareSignals)
    : store_(std::move(store)), signals_(std::move(shareSignals)) {}

void ShareHandoffChannel::reportTransferStatus(const std::string& deviceId, ShareTransferStatus status) {
    (void)store_.setTransferStatus(deviceId, status);
    signals_->send(ShareSignal::status);
}

ObserverToken ShareHandoffChannel::observeHandoffs(const std::shared_ptr<MainQueue>& queue,
                                                   std::function<void()> handler) {
    return signals_->observe(ShareSignal::handoff, queue, std::move(handler));
}

void ShareHandoffChannel::handOff(const ShareHandoffRecord& handoff) {
    (void)store_.writeHandoff(handoff);
    signals_->send(ShareSignal::handoff);
}

ObserverToken ShareHandoffChannel::observeStatuses(const std::shared_ptr<MainQueue>& queue,
                                                   std::function<void()> handler) {
    return signals_->observe(ShareSignal::status, queue, std::move(handler));
}

}  // namespace orbilane
