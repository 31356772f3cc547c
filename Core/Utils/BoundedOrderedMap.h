#pragma once
// A map that remembers the order its entries came in and holds at most `capacity` of them: a
// new entry past the bound pushes the oldest out, and the caller gets what went (to delete the
// file it names, say). For tables that peers fill, so that no peer can grow them without end.
// Setting an existing key makes it the newest. Not thread-safe.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orbilane {

template <class K, class V, class Hash = std::hash<K>>
class BoundedOrderedMap {
public:
    using Entry = std::pair<K, V>;

    explicit BoundedOrderedMap(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    // Inserts or replaces; the entry becomes the newest. Returns the entries pushed out, oldest
    // first (a replaced value is not among them).
    std::vector<Entry> set(const K& key, V value) {
        if (auto found = index_.find(key); found != index_.end()) {
            found->second->second = std::move(value);
            entries_.splice(entries_.end(), entries_, found->second);
            return {};
        }
        entries_.emplace_back(key, std::move(value));
        index_.emplace(key, std::prev(entries_.end()));
        std::vector<Entry> evicted;
        while (entries_.size() > capacity_) evicted.push_back(*popOldest());
        return evicted;
    }

    V* find(const K& key) {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    const V* find(const K& key) const {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    bool contains(const K& key) const { return index_.count(key) > 0; }

    std::optional<V> erase(const K& key) {
        auto found = index_.find(key);
        if (found == index_.end()) return std::nullopt;
        V value = std::move(found->second->second);
        entries_.erase(found->second);
        index_.erase(found);
        return value;
    }

    std::optional<Entry> popOldest() {
        if (entries_.empty()) return std::nullopt;
        Entry oldest = std::move(entries_.front());
        index_.erase(oldest.first);
        entries_.pop_front();
        return oldest;
    }

    void clear() {
        entries_.clear();
        index_.clear();
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::size_t capacity() const { return capacity_; }

    // Oldest first.
    typename std::list<Entry>::const_iterator begin() const { return entries_.begin(); }
    typename std::list<Entry>::const_iterator end() const { return entries_.end(); }
    std::vector<K> keys() const {
        std::vector<K> result;
        result.reserve(entries_.size());
        for (const auto& entry : entries_) result.push_back(entry.first);
        return result;
    }

private:
    std::size_t capacity_;
    std::list<Entry> entries_;
    std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace orbilane
