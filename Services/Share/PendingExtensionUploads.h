#pragma once
// The hand-offs whose uploads are still running, one per device, and the status each gets once
// its last upload has ended: "failed" when an upload failed or when the hand-off already had
// items that did not go (files it could not read, items refused, texts not sent), else
// "success". The status goes out through the hand-off channel (store, then signal). Main
// thread only.

#include "Shared/ShareHandoffChannel.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orbilane {

struct ExtensionUploadRecord {
    int total = 0;
    int succeeded = 0;
    int failed = 0;
    // Items of the hand-off that were not shared; they make its status "failed".
    int notShared = 0;

    bool operator==(const ExtensionUploadRecord&) const = default;
};

class PendingExtensionUploads {
public:
    explicit PendingExtensionUploads(std::shared_ptr<ShareHandoffChannel> channel);

    // Starts counting a hand-off of `total` queued uploads to the device, replacing the record
    // of an earlier one (which then gets no status). Nothing when total is 0 or less.
    void begin(const std::string& deviceId, int total, int notShared);
    // One share upload to the device has ended; with the record's last, the record goes and
    // the status is reported. Nothing without a record.
    void uploadEnded(const std::string& deviceId, bool uploaded);

    std::optional<ExtensionUploadRecord> record(const std::string& deviceId) const;

private:
    std::shared_ptr<ShareHandoffChannel> channel_;
    std::map<std::string, ExtensionUploadRecord> records_;
};

}  // namespace orbilane
