#pragma once
// Collects log records while alive, so tests can check what was logged.

#include "Platform/Log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace orbilane::testing {

class LogCapture {
public:
    // Records of `minimum` and above; a test that floods the log with debug lines keeps only
    // what it looks at.
    explicit LogCapture(LogLevel minimum = LogLevel::debug) {
        previousLevel_ = Log::minimumLevel();
        Log::setMinimumLevel(minimum);
        previous_ = Log::setSink([this](const LogRecord& record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        });
    }
    ~LogCapture() {
        Log::setSink(previous_);
        Log::setMinimumLevel(previousLevel_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // True when a record of the category holds `text`.
    bool contains(const std::string& category, const std::string& text) const {
        std::lock_guard lock(mutex_);
        return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) {
            return r.category == category && r.message.find(text) != std::string::npos;
        });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
    Log::Sink previous_;
    LogLevel previousLevel_;
};

}  // namespace orbilane::testing
