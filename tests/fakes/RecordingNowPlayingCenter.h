#pragma once
// A now-playing entry in memory that keeps every write, so that tests see how often and with
// what the entry was rewritten.

#include "Platform/NowPlayingCenter.h"

#include <optional>
#include <vector>

namespace orbilane::testing {

class RecordingNowPlayingCenter final : public NowPlayingCenter {
public:
    void setNowPlayingInfo(std::optional<NowPlayingInfo> info) override {
        writes.push_back(info);
        NowPlayingCenter::setNowPlayingInfo(std::move(info));
    }

    std::optional<std::string> text(const char* key) const {
        return nowPlayingInfo() ? nowPlayingText(*nowPlayingInfo(), key) : std::nullopt;
    }
    std::optional<double> number(const char* key) const {
        return nowPlayingInfo() ? nowPlayingNumber(*nowPlayingInfo(), key) : std::nullopt;
    }

    std::vector<std::optional<NowPlayingInfo>> writes;
};

}  // namespace orbilane::testing
