#pragma once
// The packets a link took and has not finished with, in send order. A record is done when its
// line is written and, for a payload packet, its upload ended too, in either order; it then
// leaves the list once, with its completion. Records whose line never went out stay for the
// owner to take back. The list counts the bytes of lines not yet written, so that a link can
// bound what a peer that never reads makes it keep. Any thread; completions, upload closes and
// any work that grows with the list run outside the list's lock.

#include "Core/Link/LinkTypes.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Payload/UploadTask.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace orbilane {

class SendList {
public:
    // Names one record; never reused within a list.
    using Ticket = std::uint64_t;

    // A record taken off the list, and how it ended.
    struct Done {
        DataPacket packet;
        LinkCompletion completion;
        bool packetSent = false;
        bool payloadSent = false;
    };

    SendList() = default;
    SendList(const SendList&) = delete;
    SendList& operator=(const SendList&) = delete;

    // Appends a record; `upload` carries the packet's payload, if it has one.
    Ticket add(DataPacket packet, LinkCompletion completion, std::shared_ptr<UploadTask> upload = nullptr);
    // Appends a record whose line is `bytes` long, unless the bytes not yet written would then
    // pass `limit`: then nothing is taken, `packet` and `completion` stay the caller's.
    std::optional<Ticket> addWithin(std::size_t limit, std::size_t bytes, DataPacket& packet,
                                    LinkCompletion& completion, std::shared_ptr<UploadTask> upload = nullptr);

    // The bytes of the lines not yet written.
    std::size_t unsentBytes() const;

    // The record's line is on the wire. Done unless its upload is still running.
    std::optional<Done> lineWritten(Ticket ticket);
    // The record's upload ended. Done once its line is written too.
    std::optional<Done> uploadEnded(const std::shared_ptr<UploadTask>& upload, bool success);

    // Takes off every record whose line was never written and whose upload never started, in
    // send order, with its completion not run; closes their uploads.
    std::vector<LinkUnsentPacket> reclaimUnsent();

    // An upload started and has not ended.
    bool hasActiveUploads() const;

    // Takes off every record for the owner to answer once: (written, written and uploaded).
    // Closes every upload. The list stays usable, and empty.
    std::vector<Done> release();

private:
    struct Record {
        Ticket ticket;
        std::size_t bytes;
        DataPacket packet;
        std::shared_ptr<UploadTask> upload;
        LinkCompletion completion;
        bool written = false;
        // Set when the upload ended; false from the start for a packet without payload.
        std::optional<bool> uploaded;
    };
    using Records = std::list<Record>;

    // Takes `record` off the list; with the lock held.
    Done takeLocked(Records::iterator record);

    mutable std::mutex mutex_;
    Ticket nextTicket_ = 0;
    Records records_;
    std::size_t unsentBytes_ = 0;
    std::unordered_map<Ticket, Records::iterator> byTicket_;
    std::unordered_map<const UploadTask*, Records::iterator> byUpload_;
};

}  // namespace orbilane
