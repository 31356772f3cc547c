#include "Services/Share/PendingExtensionUploads.h"

namespace orbilane {

PendingExtensionUploads::PendingExtensionUploads(std::shared_ptr<ShareHandoffChannel> channel)
    : channel_(std::move(channel)) {}

void PendingExtensionUploads::begin(const std::string& deviceId, int total, int notShared) {
    if (total <= 0) return;
    records_[deviceId] = ExtensionUploadRecord{total, 0, 0, notShared};
}

void PendingExtensionUploads::uploadEnded(const std::string& deviceId, bool uploaded) {
    auto found = records_.find(deviceId);
    if (found == records_.end()) return;
    auto& record = found->second;
    ++(uploaded ? record.succeeded : record.failed);
    if (record.succeeded + record.failed < record.total) return;
    const bool allWent = record.failed == 0 && record.notShared == 0;
    records_.erase(found);
    channel_->reportTransferStatus(deviceId, allWent ? ShareTransferStatus::success : ShareTransferStatus::failed);
}

std::optional<ExtensionUploadRecord> PendingExtensionUploads::record(const std::string& deviceId) const {
    auto found = records_.find(deviceId);
    if (found == records_.end()) return std::nullopt;
    return found->second;
}

}  // namespace orbilane
