#pragma once
// The program's short list of what happened recently (files moved, sessions started and stopped,
// clipboard syncs), newest first, shown by the control center. Kept in memory only: it starts
// empty at every launch.

#include "Platform/ObserverToken.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <string>

namespace orbilane {

class ActivityLog {
public:
    enum class Kind { info, success, transfer, warn };

    struct Entry {
        std::uint64_t id = 0;  // unique within the process
        std::string time;      // local "HH:mm" when recorded
        std::string text;
        Kind kind = Kind::info;
    };

    static constexpr std::size_t capacity = 200;
    // Longer texts are cut to this many characters when recorded.
    static constexpr std::size_t maxTextCharacters = 1000;

    static ActivityLog& shared();

    // Any thread; returns at once. The time is stamped now, the entry goes in on the main queue.
    static void record(std::string text, Kind kind);

    // "HH:mm" of `when` in the local time zone.
    static std::string localTime(std::time_t when);
    // The text cut to maxTextCharacters UTF-8 characters, never inside one; a stray byte that
    // is not UTF-8 counts as a character of its own.
    static std::string boundedText(std::string text);

    // Main thread only.
    const std::deque<Entry>& entries() const { return entries_; }
    ObserverToken observe(std::function<void()> onChange);
    void removeAllForTesting() { entries_.clear(); }

private:
    void insert(Entry entry);

    std::deque<Entry> entries_;
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t nextObserver_ = 0;
};

}  // namespace orbilane
