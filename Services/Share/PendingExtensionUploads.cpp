#include "Services/Share/PendingExtensionUploads.h"

namespace orbilane {

PendingExtensionUploads::PendingExtensionUploads(std::shared_ptr<ShareHandoffChannel> channel)
    : channel_(std::move(channel)) {}

void PendingExtensionUploads::collectUploads(const std::string& deviceId) { expected_[deviceId].clear(); }

void PendingExtensionUploads::stopCollecting(const std::string& deviceId) { expected_.erase(deviceId); }

void PendingExtensionUploads::expectUpload(const std::string& deviceId, std::int64_t packetId) {
    if (auto found = expected_.find(deviceId); found != expected_.end()) found->second.insert(packetId);
}

void PendingExtensionUploads::begin(const std::string& deviceId, int total, int notShared) {
    auto expected = expected_.extract(deviceId);
    if (total <= 0) return;
    records_[deviceId] = ExtensionUploadRecord{total, 0, 0, notShared};
    if (expected) {
        ownPackets_[deviceId] = std::move(expected.mapped());
    } else {
        ownPackets_.erase(deviceId);
    }
}

void PendingExtensionUploads::uploadEnded(const std::string& deviceId, std::int64_t packetId, bool uploaded) {
    if (!records_.count(deviceId)) return;
    if (auto own = ownPackets_.find(deviceId); own != ownPackets_.end() && own->second.erase(packetId) == 0) return;
    uploadEnded(deviceId, uploaded);
}

void PendingExtensionUploads::uploadEnded(const std::string& deviceId, bool uploaded) {
    auto found = records_.find(deviceId);
    if (found == records_.end()) return;
    auto& record = found->second;
    ++(uploaded ? record.succeeded : record.failed);
    if (record.succeeded + record.failed < record.total) return;
    const bool allWent = record.failed == 0 && record.notShared == 0;
    records_.erase(found);
    ownPackets_.erase(deviceId);
    if (channel_) channel_->reportTransferStatus(deviceId, allWent ? ShareTransferStatus::success : ShareTransferStatus::failed);
}

std::optional<ExtensionUploadRecord> PendingExtensionUploads::record(const std::string& deviceId) const {
    auto found = records_.find(deviceId);
    if (found == records_.end()) return std::nullopt;
    return found->second;
}

}  // namespace orbilane
