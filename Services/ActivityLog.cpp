#include "Services/ActivityLog.h"

#include "Platform/MainQueue.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>

namespace orbilane {

namespace {

std::string localHoursAndMinutes() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

std::atomic<std::uint64_t> nextEntryId{1};

}  // namespace

ActivityLog& ActivityLog::shared() {
    static ActivityLog* log = new ActivityLog();  // never destroyed: services record until exit
    return *log;
}

void ActivityLog::record(std::string text, Kind kind) {
    Entry entry{nextEntryId.fetch_add(1), localHoursAndMinutes(), std::move(text), kind};
    auto queue = MainQueue::main();
    if (!queue) return;
    queue->post([entry = std::move(entry)]() mutable { shared().insert(std::move(entry)); });
}

ObserverToken ActivityLog::observe(std::function<void()> onChange) {
    const auto key = nextObserver_++;
    observers_.emplace(key, std::move(onChange));
    return ObserverToken([this, key] { observers_.erase(key); });
}

void ActivityLog::insert(Entry entry) {
    entries_.push_front(std::move(entry));
    while (entries_.size() > capacity) entries_.pop_back();
    std::vector<std::function<void()>> toCall;
    for (const auto& [key, observer] : observers_) toCall.push_back(observer);
    for (auto& observer : toCall) observer();
}

}  // namespace orbilane
