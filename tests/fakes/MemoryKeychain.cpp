#include "fakes/MemoryKeychain.h"

#include <algorithm>

namespace orbilane::testing {

std::optional<OSStatus> MemoryKeychain::takeFailure(KeychainItemClass cls, Operation operation,
                                                    std::string_view label) const {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->cls != cls || it->operation != operation || (it->label && *it->label != label)) continue;
        OSStatus status = it->status;
        if (--it->remaining <= 0) failures_.erase(it);
        return status;
    }
    return std::nullopt;
}

OSStatus MemoryKeychain::add(KeychainItemClass cls, std::string_view label, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    OSStatus status = KeychainStatus::success;
    if (auto injected = takeFailure(cls, Operation::add, label)) {
        status = *injected;
    } else if (!items_.emplace(std::pair{cls, std::string(label)}, std::vector<std::uint8_t>(data.begin(), data.end()))
                    .second) {
        status = KeychainStatus::duplicateItem;
    }
    calls_.push_back({Operation::add, cls, std::string(label), status});
    return status;
}

std::optional<std::vector<std::uint8_t>> MemoryKeychain::find(KeychainItemClass cls, std::string_view label) const {
    std::lock_guard lock(mutex_);
    std::optional<std::vector<std::uint8_t>> result;
    OSStatus status = KeychainStatus::itemNotFound;
    if (auto injected = takeFailure(cls, Operation::find, label)) {
        status = *injected;
    } else if (auto it = items_.find(std::pair{cls, std::string(label)}); it != items_.end()) {
        result = it->second;
        status = KeychainStatus::success;
    }
    calls_.push_back({Operation::find, cls, std::string(label), status});
    return result;
}

OSStatus MemoryKeychain::remove(KeychainItemClass cls, std::string_view label) {
    std::lock_guard lock(mutex_);
    OSStatus status = KeychainStatus::success;
    if (auto injected = takeFailure(cls, Operation::remove, label)) {
        status = *injected;
    } else if (items_.erase(std::pair{cls, std::string(label)}) == 0) {
        status = KeychainStatus::itemNotFound;
    }
    calls_.push_back({Operation::remove, cls, std::string(label), status});
    return status;
}

OSStatus MemoryKeychain::setAside(KeychainItemClass cls, std::string_view label, std::string& where) {
    std::lock_guard lock(mutex_);
    OSStatus status = KeychainStatus::success;
    if (auto injected = takeFailure(cls, Operation::setAside, label)) {
        status = *injected;
    } else if (auto it = items_.find(std::pair{cls, std::string(label)}); it == items_.end()) {
        status = KeychainStatus::itemNotFound;
    } else {
        aside_.push_back({cls, std::string(label), std::move(it->second)});
        items_.erase(it);
        where = "aside #" + std::to_string(aside_.size());
    }
    calls_.push_back({Operation::setAside, cls, std::string(label), status});
    return status;
}

std::vector<MemoryKeychain::AsideItem> MemoryKeychain::asideItems() const {
    std::lock_guard lock(mutex_);
    return aside_;
}

void MemoryKeychain::failNext(KeychainItemClass cls, Operation operation, OSStatus status, int times,
                              std::optional<std::string> label) {
    std::lock_guard lock(mutex_);
    if (times > 0) failures_.push_back({cls, operation, status, times, std::move(label)});
}

void MemoryKeychain::clearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void MemoryKeychain::put(KeychainItemClass cls, std::string_view label, std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    items_[std::pair{cls, std::string(label)}] = std::move(data);
}

bool MemoryKeychain::contains(KeychainItemClass cls, std::string_view label) const {
    std::lock_guard lock(mutex_);
    return items_.count(std::pair{cls, std::string(label)}) != 0;
}

std::size_t MemoryKeychain::count(KeychainItemClass cls) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(), [cls](const auto& item) { return item.first.first == cls; }));
}

std::size_t MemoryKeychain::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::vector<std::string> MemoryKeychain::labels(KeychainItemClass cls) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& [key, data] : items_) {
        if (key.first == cls) result.push_back(key.second);
    }
    return result;
}

std::vector<MemoryKeychain::Call> MemoryKeychain::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void MemoryKeychain::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace orbilane::testing
