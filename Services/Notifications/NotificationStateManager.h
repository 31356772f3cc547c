#pragma once
// The notification service's record, per device: which local notifications stand for the
// phone's notifications, a hash of each one's body text, and the state of the reconnection
// sync (the setup generation, the identifiers received before and during the sync window, the
// window's closing wait). Main thread only. Peers fill it, so the shown identifiers of a device
// and the content hashes are bounded, oldest out first, and a window that receives more
// identifiers than it can hold gives up its stale removal.

#include "Core/Utils/BoundedOrderedMap.h"
#include "Platform/MainQueue.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orbilane {

class NotificationStateManager {
public:
    // A set of local identifiers received by one device's window (or before it opened).
    struct ReceivedIds {
        std::set<std::string> ids;
        bool overflowed = false;  // more came than the bound holds
    };

    NotificationStateManager(std::size_t maxShownPerDevice, std::size_t maxContentHashes);

    // Adds to the device's shown identifiers; returns those pushed out by the bound.
    std::vector<std::string> addNotificationId(const std::string& localId, const std::string& deviceId);
    void removeNotificationId(const std::string& localId, const std::string& deviceId);
    bool isShown(const std::string& localId, const std::string& deviceId) const;
    // The device's shown identifiers, oldest first; none when the device has no entry.
    std::optional<std::vector<std::string>> notificationIds(const std::string& deviceId) const;
    std::vector<std::string> devicesWithNotifications() const;
    std::size_t shownCount(const std::string& deviceId) const;

    std::optional<std::string> contentHash(const std::string& localId) const;
    void setContentHash(const std::string& localId, std::string hash);
    void removeContentHash(const std::string& localId);
    std::size_t contentHashCount() const { return contentHashes_.size(); }

    // Adds to a received set, unless it is full (then it overflows).
    void addReceived(ReceivedIds& set, const std::string& localId) const;

    // The sync state, as the service's algorithms read and write it.
    std::map<std::string, ReceivedIds> pendingSyncReceivedIds;
    std::map<std::string, ReceivedIds> preSyncReceivedIds;
    std::map<std::string, std::int64_t> setupGenerationByDevice;
    std::map<std::string, std::shared_ptr<ScheduledCall>> syncReconciliationTasks;

    // Forgets every identifier and hash, cancels every closing wait and setup; an open window
    // keeps its received set (it finishes after the next identifier it records).
    void reset();

private:
    using IdSet = BoundedOrderedMap<std::string, bool>;

    const std::size_t maxShownPerDevice_;
    std::map<std::string, IdSet> notificationIds_;
    BoundedOrderedMap<std::string, std::string> contentHashes_;
};

}  // namespace orbilane
