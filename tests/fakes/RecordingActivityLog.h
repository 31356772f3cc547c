#pragma once
// Empties the program's activity log for a test and reads back what the code under test
// recorded, once the main queue has run the insertions.

#include "Services/ActivityLog.h"

#include <string>
#include <utility>
#include <vector>

namespace orbilane::testing {

class RecordingActivityLog {
public:
    RecordingActivityLog() { ActivityLog::shared().removeAllForTesting(); }
    ~RecordingActivityLog() { ActivityLog::shared().removeAllForTesting(); }

    // Oldest first, as recorded.
    std::vector<std::pair<std::string, ActivityLog::Kind>> records() const {
        std::vector<std::pair<std::string, ActivityLog::Kind>> out;
        const auto& entries = ActivityLog::shared().entries();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.emplace_back(it->text, it->kind);
        return out;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto& [text, kind] : records()) out.push_back(text);
        return out;
    }
};

}  // namespace orbilane::testing
