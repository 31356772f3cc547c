#include "Services/Mpris/PlayerRemote.h"

#include "Core/Devices/Device.h"
#include "Platform/Log.h"

#include <algorithm>
#include <fstream>

namespace orbilane {

namespace {

// |a - b| without overflow; saturates at UINT64_MAX, which is never reached by two int64.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    return a >= b ? ua - ub : ub - ua;
}

void setOrRemoveText(NowPlayingInfo& info, const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) {
        info[key] = *value;
    } else {
        info.erase(key);
    }
}

}  // namespace

PlayerRemote::PlayerRemote(std::shared_ptr<Device> device, std::string identity,
                           std::shared_ptr<NowPlayingCenter> center, AlbumArtLoader loadArt)
    : device_(std::move(device)),
      identity_(std::move(identity)),
      center_(std::move(center)),
      loadArt_(std::move(loadArt)),
      timestamp_(std::chrono::system_clock::now()) {}

void PlayerRemote::setIsPlaying(bool playing) {
    if (state_.isPlaying == playing) return;
    state_.isPlaying = playing;
    updateNowPlayingInfo();
}

void PlayerRemote::update(const PlayerState& reported) {
    const bool playingChanged = reported.isPlaying != state_.isPlaying;
    setIsPlaying(reported.isPlaying);
    const std::uint64_t jump = distance(state_.position, reported.position);
    state_.position = reported.position;
    timestamp_ = std::chrono::system_clock::now();
    const bool metadataChanged = reported.artist != state_.artist || reported.title != state_.title ||
                                 reported.album != state_.album || reported.length != state_.length;
    bool refresh = false;
    if (metadataChanged) {
        state_.artist = reported.artist;
        state_.title = reported.title;
        state_.album = reported.album;
        state_.length = reported.length;
        refresh = true;
    } else {
        refresh = playingChanged || jump > static_cast<std::uint64_t>(refreshJumpMilliseconds);
    }
    state_.volume = reported.volume;
    state_.canPause = reported.canPause;
    state_.canPlay = reported.canPlay;
    state_.canGoNext = reported.canGoNext;
    state_.canGoPrevious = reported.canGoPrevious;
    if (refresh) updateNowPlayingInfo();
}

void PlayerRemote::updateAlbumArt(const std::filesystem::path& file) {
    Logger::services().debug("MPRIS::PlayerRemote updating album art for {} from {}", identity_, file.string());
    auto image = loadArt_ ? loadArt_(file) : std::nullopt;
    if (!image) {
        Logger::services().error("MPRIS::PlayerRemote failed to load album art image from {}", file.string());
        albumArtImage_.reset();
    } else {
        image->file = file;
        albumArtImage_ = *image;
        Logger::services().debug("MPRIS::PlayerRemote successfully loaded album art image ({}x{})", image->width,
                                 image->height);
    }
    updateNowPlayingInfo();
}

void PlayerRemote::updateNowPlayingInfo() {
    NowPlayingInfo info = center_->nowPlayingInfo().value_or(NowPlayingInfo{});
    setOrRemoveText(info, NowPlayingKey::title, state_.title);
    setOrRemoveText(info, NowPlayingKey::artist, state_.artist);
    setOrRemoveText(info, NowPlayingKey::albumTitle, state_.album);
    if (state_.length >= 1) {
        info[NowPlayingKey::playbackDuration] = static_cast<double>(state_.length / 1000);
        info[NowPlayingKey::elapsedPlaybackTime] = static_cast<double>(state_.position / 1000);
    } else {
        info.erase(NowPlayingKey::playbackDuration);
        info.erase(NowPlayingKey::elapsedPlaybackTime);
    }
    info[NowPlayingKey::playbackRate] = state_.isPlaying ? 1.0 : 0.0;
    if (!albumArtImage_) {
        info.erase(NowPlayingKey::artwork);
    } else {
        info[NowPlayingKey::artwork] = *albumArtImage_;
        Logger::services().debug("MPRIS::PlayerRemote set artwork for {}", identity_);
    }
    info[NowPlayingKey::volume] = static_cast<double>(std::clamp<std::int64_t>(state_.volume, 0, 100)) / 100.0;
    info[NowPlayingKey::deviceName] = device_->name();
    info[NowPlayingKey::playerName] = identity_;
    info[NowPlayingKey::deviceId] = device_->id();
    center_->setNowPlayingInfo(std::move(info));
    Logger::services().debug("MPRIS::PlayerRemote updated now playing info for {}", identity_);
}

bool PlayerRemote::entryShowsThisPlayer() const {
    auto info = center_->nowPlayingInfo();
    if (!info) return false;
    return nowPlayingText(*info, NowPlayingKey::deviceId) == device_->id() &&
           nowPlayingText(*info, NowPlayingKey::playerName) == identity_;
}

void PlayerRemote::cleanup() {
    state_.isPlaying = false;
    // Another player's entry stays: only the one showing this player goes.
    if (entryShowsThisPlayer()) center_->setNowPlayingInfo(std::nullopt);
}

std::optional<NowPlayingArtwork> sniffAlbumArt(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[12] = {};
    if (!in.read(head, sizeof head)) return std::nullopt;
    const std::string_view bytes(head, sizeof head);
    const bool known = bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.starts_with("\xff\xd8\xff") ||
                       bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a") ||
                       (bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP");
    if (!known) return std::nullopt;
    return NowPlayingArtwork{file, 0, 0};
}

}  // namespace orbilane
