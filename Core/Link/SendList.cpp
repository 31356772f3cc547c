#include "Core/Link/SendList.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace orbilane {

SendList::Ticket SendList::add(DataPacket packet, LinkCompletion completion, std::shared_ptr<UploadTask> upload) {
    return *addWithin(std::numeric_limits<std::size_t>::max(), 0, packet, completion, std::move(upload));
}

std::optional<SendList::Ticket> SendList::addWithin(std::size_t limit, std::size_t bytes, DataPacket& packet,
                                                    LinkCompletion& completion, std::shared_ptr<UploadTask> upload) {
    std::lock_guard lock(mutex_);
    if (bytes > limit || unsentBytes_ > limit - bytes) return std::nullopt;
    unsentBytes_ += bytes;
    const Ticket ticket = nextTicket_++;
    const UploadTask* key = upload.get();
    std::optional<bool> uploaded;
    if (!upload) uploaded = false;
    auto record = records_.insert(records_.end(), Record{ticket, bytes, std::move(packet), std::move(upload),
                                                         std::move(completion), false, uploaded});
    byTicket_.emplace(ticket, record);
    if (key) byUpload_.emplace(key, record);
    return ticket;
}

std::size_t SendList::unsentBytes() const {
    std::lock_guard lock(mutex_);
    return unsentBytes_;
}

std::optional<SendList::Done> SendList::lineWritten(Ticket ticket) {
    std::lock_guard lock(mutex_);
    auto found = byTicket_.find(ticket);
    if (found == byTicket_.end()) return std::nullopt;
    auto record = found->second;
    if (!record->written) unsentBytes_ -= record->bytes;
    record->written = true;
    if (!record->uploaded) return std::nullopt;
    return takeLocked(record);
}

std::optional<SendList::Done> SendList::uploadEnded(const std::shared_ptr<UploadTask>& upload, bool success) {
    std::lock_guard lock(mutex_);
    auto found = byUpload_.find(upload.get());
    if (found == byUpload_.end()) return std::nullopt;
    auto record = found->second;
    record->uploaded = success;
    if (!record->written) return std::nullopt;
    return takeLocked(record);
}

std::vector<LinkUnsentPacket> SendList::reclaimUnsent() {
    Records taken;
    decltype(byTicket_) oldTickets;
    std::vector<std::shared_ptr<UploadTask>> uploads;
    {
        // Only the records with an upload are looked at under the lock: there are few of them
        // (each holds a payload port). Everything else leaves whole and is sorted out below.
        std::lock_guard lock(mutex_);
        std::vector<Records::iterator> kept;
        for (auto entry = byUpload_.begin(); entry != byUpload_.end();) {
            const auto record = entry->second;
            // A started upload is the peer reading the payload: that record is no longer ours to resend.
            if (record->written || record->upload->isStarted()) {
                kept.push_back(record);
                ++entry;
            } else {
                uploads.push_back(record->upload);
                entry = byUpload_.erase(entry);
            }
        }
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->ticket < b->ticket; });
        taken.splice(taken.end(), records_);
        oldTickets.swap(byTicket_);
        unsentBytes_ = 0;
        for (const auto& record : kept) {
            records_.splice(records_.end(), taken, record);
            byTicket_.emplace(record->ticket, record);
            if (!record->written) unsentBytes_ += record->bytes;
        }
    }
    std::vector<LinkUnsentPacket> unsent;
    unsent.reserve(taken.size());
    for (auto& record : taken) unsent.push_back({std::move(record.packet), std::move(record.completion), record.bytes});
    for (auto& upload : uploads) upload->close();
    return unsent;
}

bool SendList::hasActiveUploads() const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, record] : byUpload_) {
        if (!record->uploaded && record->upload->isStarted()) return true;
    }
    return false;
}

std::vector<SendList::Done> SendList::release() {
    Records records;
    // Swapped out, so that the lock is not held while they are freed.
    decltype(byTicket_) byTicket;
    decltype(byUpload_) byUpload;
    {
        std::lock_guard lock(mutex_);
        records.swap(records_);
        unsentBytes_ = 0;
        byTicket.swap(byTicket_);
        byUpload.swap(byUpload_);
    }
    std::vector<Done> released;
    released.reserve(records.size());
    for (auto& record : records) {
        if (record.upload) record.upload->close();
        const bool uploaded = record.written && record.uploaded.value_or(false);
        released.push_back({std::move(record.packet), std::move(record.completion), record.written, uploaded});
    }
    return released;
}

SendList::Done SendList::takeLocked(Records::iterator record) {
    if (!record->written) unsentBytes_ -= record->bytes;
    Done done{std::move(record->packet), std::move(record->completion), record->written,
              record->uploaded.value_or(false)};
    byTicket_.erase(record->ticket);
    if (record->upload) byUpload_.erase(record->upload.get());
    records_.erase(record);
    return done;
}

}  // namespace orbilane
