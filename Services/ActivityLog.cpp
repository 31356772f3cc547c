#include "Services/ActivityLog.h"

#include "Platform/MainQueue.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>

namespace orbilane {

namespace {

std::atomic<std::uint64_t> nextEntryId{1};

}  // namespace

ActivityLog& ActivityLog::shared() {
    static ActivityLog* log = new ActivityLog();  // never destroyed: services record until exit
    return *log;
}

std::string ActivityLog::localTime(std::time_t when) {
    std::tm local{};
    if (!localtime_r(&when, &local)) return "--:--";
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

std::string ActivityLog::boundedText(std::string text) {
    if (text.size() <= maxTextCharacters) return text;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // continues the character before it
        if (++characters > maxTextCharacters) {
            text.resize(i);
            break;
        }
    }
    return text;
}

void ActivityLog::record(std::string text, Kind kind) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    Entry entry{nextEntryId.fetch_add(1), localTime(now), boundedText(std::move(text)), kind};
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
