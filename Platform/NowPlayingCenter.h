#pragma once
// The desktop's one now-playing entry of the process: a dictionary from key to value that
// whoever plays writes whole, or empties. Every mirrored player of every phone writes the same
// entry; the session-bus backend shows it as one MPRIS2 player. Main thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace orbilane {

// A picture that loaded: its file and its size in pixels.
struct NowPlayingArtwork {
    std::filesystem::path file;
    double width = 0;
    double height = 0;
    friend bool operator==(const NowPlayingArtwork&, const NowPlayingArtwork&) = default;
};

using NowPlayingValue = std::variant<std::string, double, NowPlayingArtwork>;
using NowPlayingInfo = std::map<std::string, NowPlayingValue>;

namespace NowPlayingKey {
inline constexpr const char* title = "title";                      // text
inline constexpr const char* artist = "artist";                    // text
inline constexpr const char* albumTitle = "albumTitle";            // text
inline constexpr const char* playbackDuration = "playbackDuration";  // double, seconds
inline constexpr const char* elapsedPlaybackTime = "elapsedPlaybackTime";  // double, seconds
inline constexpr const char* playbackRate = "playbackRate";        // double: 1.0 playing, 0.0 paused
inline constexpr const char* artwork = "artwork";                  // NowPlayingArtwork
inline constexpr const char* volume = "volume";                    // double, 0.0 to 1.0
inline constexpr const char* deviceName = "deviceName";            // text
inline constexpr const char* playerName = "playerName";            // text
inline constexpr const char* deviceId = "deviceId";                // text: whose player it shows
}  // namespace NowPlayingKey

// Holds the entry in memory; a backend shows it to the desktop as it changes.
class NowPlayingCenter {
public:
    virtual ~NowPlayingCenter() = default;
    const std::optional<NowPlayingInfo>& nowPlayingInfo() const { return info_; }
    // None empties the entry.
    virtual void setNowPlayingInfo(std::optional<NowPlayingInfo> info) { info_ = std::move(info); }

private:
    std::optional<NowPlayingInfo> info_;
};

// Typed reads of an entry; none when the key is absent or holds another type.
std::optional<std::string> nowPlayingText(const NowPlayingInfo& info, const std::string& key);
std::optional<double> nowPlayingNumber(const NowPlayingInfo& info, const std::string& key);
std::optional<NowPlayingArtwork> nowPlayingArtwork(const NowPlayingInfo& info);

}  // namespace orbilane
