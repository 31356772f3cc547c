#pragma once
// The hand-offs whose uploads are still running, one per device, and the status each gets once
// its last upload has ended: "failed" when an upload failed or when the hand-off already had
// items that did not go (files it could not read, items refused, texts not sent), else
// "success". The status goes out through the hand-off channel (store, then signal). Main
// thread only.

#include "Shared/ShareHandoffChannel.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

    // A hand-off to the device is being carried out: the uploads queued from now until begin()
    // or stopCollecting() are its own.
    void collectUploads(const std::string& deviceId);
    // The hand-off queued no upload after all.
    void stopCollecting(const std::string& deviceId);
    // The share service queued an upload: while a hand-off to the device is being carried out,
    // its packet belongs to the record that begin() makes next. Others (a file dropped on the
    // send panel) are nobody's.
    void expectUpload(const std::string& deviceId, std::int64_t packetId);
    // Starts counting a hand-off of `total` queued uploads to the device, replacing the record
    // of an earlier one (which then gets no status). Nothing when total is 0 or less.
    void begin(const std::string& deviceId, int total, int notShared);
    // One share upload to the device has ended; with the record's last, the record goes and
    // the status is reported. Nothing without a record.
    void uploadEnded(const std::string& deviceId, bool uploaded);
    // As above, for the upload of this packet: a record whose hand-off named its packets
    // (expectUpload) counts only them, each once, so that another upload to the device (a
    // "Send Files") neither completes nor fails it.
    void uploadEnded(const std::string& deviceId, std::int64_t packetId, bool uploaded);

    std::optional<ExtensionUploadRecord> record(const std::string& deviceId) const;

private:
    std::shared_ptr<ShareHandoffChannel> channel_;
    std::map<std::string, ExtensionUploadRecord> records_;
    // Per device with a hand-off being carried out: its packets, until its begin().
    std::map<std::string, std::set<std::int64_t>> expected_;
    // Per record that knows them: the packets of its uploads not yet ended.
    std::map<std::string, std::set<std::int64_t>> ownPackets_;
};

}  // namespace orbilane
