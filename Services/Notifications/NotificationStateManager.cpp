#include "Services/Notifications/NotificationStateManager.h"

namespace orbilane {

NotificationStateManager::NotificationStateManager(std::size_t maxShownPerDevice, std::size_t maxContentHashes)
    : maxShownPerDevice_(std::max<std::size_t>(maxShownPerDevice, 1)), contentHashes_(maxContentHashes) {}

std::vector<std::string> NotificationStateManager::addNotificationId(const std::string& localId,
                                                                      const std::string& deviceId) {
    auto [entry, inserted] = notificationIds_.try_emplace(deviceId, maxShownPerDevice_);
    std::vector<std::string> evicted;
    for (auto& [id, unused] : entry->second.set(localId, true)) evicted.push_back(id);
    return evicted;
}

void NotificationStateManager::removeNotificationId(const std::string& localId, const std::string& deviceId) {
    if (auto entry = notificationIds_.find(deviceId); entry != notificationIds_.end()) entry->second.erase(localId);
}

bool NotificationStateManager::isShown(const std::string& localId, const std::string& deviceId) const {
    auto entry = notificationIds_.find(deviceId);
    return entry != notificationIds_.end() && entry->second.contains(localId);
}

std::optional<std::vector<std::string>> NotificationStateManager::notificationIds(const std::string& deviceId) const {
    auto entry = notificationIds_.find(deviceId);
    if (entry == notificationIds_.end()) return std::nullopt;
    return entry->second.keys();
}

std::vector<std::string> NotificationStateManager::devicesWithNotifications() const {
    std::vector<std::string> devices;
    for (const auto& [deviceId, ids] : notificationIds_) devices.push_back(deviceId);
    return devices;
}

std::size_t NotificationStateManager::shownCount(const std::string& deviceId) const {
    auto entry = notificationIds_.find(deviceId);
    return entry == notificationIds_.end() ? 0 : entry->second.size();
}

std::optional<std::string> NotificationStateManager::contentHash(const std::string& localId) const {
    if (const auto* hash = contentHashes_.find(localId)) return *hash;
    return std::nullopt;
}

void NotificationStateManager::setContentHash(const std::string& localId, std::string hash) {
    contentHashes_.set(localId, std::move(hash));
}

void NotificationStateManager::removeContentHash(const std::string& localId) { contentHashes_.erase(localId); }

void NotificationStateManager::addReceived(ReceivedIds& set, const std::string& localId) const {
    if (set.ids.count(localId)) return;
    if (set.ids.size() >= maxShownPerDevice_) {
        set.overflowed = true;
        return;
    }
    set.ids.insert(localId);
}

void NotificationStateManager::reset() {
    notificationIds_.clear();
    contentHashes_.clear();
    for (auto& [deviceId, task] : syncReconciliationTasks) {
        if (task) task->cancel();
    }
    syncReconciliationTasks.clear();
    preSyncReceivedIds.clear();
    setupGenerationByDevice.clear();
}

}  // namespace orbilane
