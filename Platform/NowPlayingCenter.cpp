#include "Platform/NowPlayingCenter.h"

namespace orbilane {

namespace {

template <class T>
std::optional<T> typed(const NowPlayingInfo& info, const std::string& key) {
    auto found = info.find(key);
    if (found == info.end()) return std::nullopt;
    if (const auto* value = std::get_if<T>(&found->second)) return *value;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> nowPlayingText(const NowPlayingInfo& info, const std::string& key) {
    return typed<std::string>(info, key);
}

std::optional<double> nowPlayingNumber(const NowPlayingInfo& info, const std::string& key) {
    return typed<double>(info, key);
}

std::optional<NowPlayingArtwork> nowPlayingArtwork(const NowPlayingInfo& info) {
    return typed<NowPlayingArtwork>(info, NowPlayingKey::artwork);
}

}  // namespace orbilane
