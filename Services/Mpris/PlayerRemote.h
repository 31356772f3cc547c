#pragma once
// One media player of a phone as we mirror it: its reported state, its album art, and how it
// writes the process's one now-playing entry. Players are compared by identity (the object),
// never by name. Main thread.

#include "Platform/NowPlayingCenter.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orbilane {

class Device;

// Loads a picture from a file; none when the file is not an image.
using AlbumArtLoader = std::function<std::optional<NowPlayingArtwork>(const std::filesystem::path&)>;

// The state a phone reports for a player, each value from the packet or, where it lacks the
// key, the player's current one.
struct PlayerState {
    bool isPlaying = false;
    std::int64_t position = 0;  // ms
    std::optional<std::string> artist;
    std::optional<std::string> title;
    std::optional<std::string> album;
    std::int64_t length = 0;  // ms; 0 or less: none reported
    std::int64_t volume = 50;
    bool canPause = false;
    bool canPlay = false;
    bool canGoNext = false;
    bool canGoPrevious = false;
};

class PlayerRemote {
public:
    // A refresh rewrites the entry only when the position moved by more than this.
    static constexpr std::int64_t refreshJumpMilliseconds = 2000;

    PlayerRemote(std::shared_ptr<Device> device, std::string identity, std::shared_ptr<NowPlayingCenter> center,
                 AlbumArtLoader loadArt);
    PlayerRemote(const PlayerRemote&) = delete;
    PlayerRemote& operator=(const PlayerRemote&) = delete;

    const std::shared_ptr<Device>& device() const { return device_; }
    const std::string& identity() const { return identity_; }
    // The values as last stored; isPlaying among them.
    const PlayerState& state() const { return state_; }
    bool isPlaying() const { return state_.isPlaying; }
    std::chrono::system_clock::time_point timestamp() const { return timestamp_; }

    // A change refreshes the entry at once.
    void setIsPlaying(bool playing);
    // Stores the flag without writing the entry: another player is now the one playing, and
    // it writes the entry itself.
    void setIsPlayingQuietly(bool playing) { state_.isPlaying = playing; }

    const std::optional<std::string>& albumArtUrl() const { return albumArtUrl_; }
    void setAlbumArtUrl(std::optional<std::string> url) { albumArtUrl_ = std::move(url); }
    const std::optional<NowPlayingArtwork>& albumArtImage() const { return albumArtImage_; }
    void clearAlbumArtImage() { albumArtImage_.reset(); }

    // Applies a report: stores it and refreshes the entry when the playing state or the
    // metadata changed, or the position moved by more than 2000 ms.
    void update(const PlayerState& reported);
    // Loads the picture of a local file and refreshes the entry; a file that is no image
    // drops the earlier picture.
    void updateAlbumArt(const std::filesystem::path& file);
    // Rewrites the shared entry from this player, keeping keys that are not ours.
    void updateNowPlayingInfo();
    // The player leaves: not playing, and the entry is emptied when it shows this player.
    void cleanup();

    // Whether the shared entry shows this player now.
    bool entryShowsThisPlayer() const;

private:
    const std::shared_ptr<Device> device_;
    const std::string identity_;
    const std::shared_ptr<NowPlayingCenter> center_;
    const AlbumArtLoader loadArt_;
    PlayerState state_;
    std::chrono::system_clock::time_point timestamp_;
    std::optional<std::string> albumArtUrl_;
    std::optional<NowPlayingArtwork> albumArtImage_;
};

// Magic-number check for PNG, JPEG, GIF and WebP files, for hosts without an image library;
// the size it reports is 0 x 0.
std::optional<NowPlayingArtwork> sniffAlbumArt(const std::filesystem::path& file);

}  // namespace orbilane
