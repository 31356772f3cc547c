#include "Platform/MprisMediaPlayer.h"

#include "Platform/Log.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace orbilane {

namespace {

RemoteCommandEvent event(RemoteCommand command, std::optional<double> position = std::nullopt) {
    return {command, position};
}

}  // namespace

std::string MprisMediaPlayer::fileUrl(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0x0F];
        }
    }
    return url;
}

std::int64_t MprisMediaPlayer::microseconds(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    const double value = std::trunc(seconds * 1e6);
    // 2^63 is exact as a double; anything from it up does not fit.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

Result<std::shared_ptr<MprisMediaPlayer>, DBusError> MprisMediaPlayer::create(std::shared_ptr<DBusConnection> bus,
                                                                              std::shared_ptr<MainQueue> queue) {
    auto player = std::make_shared<MprisMediaPlayer>(Passkey{}, bus);
    std::weak_ptr<MprisMediaPlayer> weak = player;
    auto on = [weak](auto fn) {
        return [weak, fn](DBusMethodInvocation call) {
            auto self = weak.lock();
            if (!self) return call.fail({DBusError::failed, "The player is gone"});
            fn(*self, call);
        };
    };
    auto command = [on](RemoteCommand which) {
        return on([which](MprisMediaPlayer& self, const DBusMethodInvocation& call) { self.answer(call, event(which)); });
    };
    const std::vector<std::string> none;
    DBusInterface root(rootInterface);
    root.method("Raise", "", "")
        .method("Quit", "", "")
        .property("CanQuit", false, DBusPropertyUpdate::constant)
        .property("CanRaise", false, DBusPropertyUpdate::constant)
        .property("HasTrackList", false, DBusPropertyUpdate::constant)
        .property("Identity", "Orbilane", DBusPropertyUpdate::constant)
        .property("DesktopEntry", "org.zentrovia.Orbilane", DBusPropertyUpdate::constant)
        .property("SupportedUriSchemes", none, DBusPropertyUpdate::constant)
        .property("SupportedMimeTypes", none, DBusPropertyUpdate::constant);
    DBusInterface control(playerInterface);
    control.method("Next", "", "", command(RemoteCommand::nextTrack))
        .method("Previous", "", "", command(RemoteCommand::previousTrack))
        .method("Pause", "", "", command(RemoteCommand::pause))
        .method("PlayPause", "", "", command(RemoteCommand::togglePlayPause))
        .method("Play", "", "", command(RemoteCommand::play))
        .method("Stop", "", "",
                [](DBusMethodInvocation call) { call.fail({commandFailed, "Stop is not supported"}); })
        .method("OpenUri", "s", "",
                [](DBusMethodInvocation call) { call.fail({commandFailed, "OpenUri is not supported"}); })
        .method("Seek", "x", "",
                on([](MprisMediaPlayer& self, const DBusMethodInvocation& call) {
                    auto args = readDBusArgs<std::int64_t>(call.args());
                    if (!args) return call.fail({DBusError::invalidArgs, "Seek takes an offset (x)"});
                    const auto& info = self.nowPlayingInfo();
                    const double current = info ? nowPlayingNumber(*info, NowPlayingKey::elapsedPlaybackTime).value_or(0) : 0;
                    // In seconds, where int64 microseconds cannot overflow.
                    const double target = std::max(0.0, current + static_cast<double>(std::get<0>(*args)) / 1e6);
                    self.answer(call, event(RemoteCommand::changePlaybackPosition, target));
                }))
        .method("SetPosition", "ox", "",
                on([](MprisMediaPlayer& self, const DBusMethodInvocation& call) {
                    auto args = readDBusArgs<DBusObjectPath, std::int64_t>(call.args());
                    if (!args) return call.fail({DBusError::invalidArgs, "SetPosition takes a track and a position (ox)"});
                    // A stale track or a negative position is ignored, as MPRIS2 asks.
                    if (std::get<0>(*args).value != self.trackId_ || std::get<1>(*args) < 0) return call.reply();
                    self.answer(call, event(RemoteCommand::changePlaybackPosition,
                                             static_cast<double>(std::get<1>(*args)) / 1e6));
                }))
        .property("PlaybackStatus", "Stopped")
        .property("Rate", 1.0, DBusPropertyUpdate::constant)
        .property("MinimumRate", 1.0, DBusPropertyUpdate::constant)
        .property("MaximumRate", 1.0, DBusPropertyUpdate::constant)
        .property("Metadata", DBusProperties{})
        .property("Volume", 0.0)
        .property("Position", std::int64_t{0}, DBusPropertyUpdate::silent)
        .property("CanGoNext", false)
        .property("CanGoPrevious", false)
        .property("CanPlay", false)
        .property("CanPause", false)
        .property("CanSeek", false)
        .property("CanControl", true, DBusPropertyUpdate::constant)
        .signal("Seeked", "x");
    auto object = bus->exportObject(objectPath, {std::move(root), std::move(control)}, queue);
    if (!object) return unexpected(object.error());
    player->object_ = std::move(*object);
    return player;
}

MprisMediaPlayer::MprisMediaPlayer(Passkey, std::shared_ptr<DBusConnection> bus) : bus_(std::move(bus)) {}

MprisMediaPlayer::~MprisMediaPlayer() {
    if (object_) object_->unexport();
    if (ownsName_) (void)bus_->releaseName(busName);
}

void MprisMediaPlayer::set(const char* interface, const char* name, DBusValue value) {
    if (object_->property(interface, name) == value) return;
    object_->setProperty(interface, name, std::move(value));
}

void MprisMediaPlayer::setNowPlayingInfo(std::optional<NowPlayingInfo> info) {
    NowPlayingCenter::setNowPlayingInfo(std::move(info));
    publish();
}

void MprisMediaPlayer::publish() {
    const auto& info = nowPlayingInfo();
    if (!info) {
        set(playerInterface, "PlaybackStatus", "Stopped");
        set(playerInterface, "Metadata", DBusProperties{});
        set(playerInterface, "Position", std::int64_t{0});
        if (ownsName_) {
            auto released = bus_->releaseName(busName);
            if (!released) Logger::general().error("MPRIS: could not release {}: {}", busName, released.error().describe());
            ownsName_ = false;
        }
        return;
    }
    DBusProperties metadata;
    std::string key;
    for (const char* text : {NowPlayingKey::deviceId, NowPlayingKey::playerName, NowPlayingKey::title,
                             NowPlayingKey::artist, NowPlayingKey::albumTitle}) {
        key += nowPlayingText(*info, text).value_or("") + '\n';
    }
    const auto duration = nowPlayingNumber(*info, NowPlayingKey::playbackDuration);
    key += duration ? std::to_string(*duration) : "-";
    if (key != trackKey_) {
        trackKey_ = key;
        trackId_ = "/org/zentrovia/Orbilane/track/" + std::to_string(++trackNumber_);
    }
    metadata["mpris:trackid"] = DBusValue(DBusObjectPath{trackId_});
    if (auto title = nowPlayingText(*info, NowPlayingKey::title)) metadata["xesam:title"] = *title;
    if (auto artist = nowPlayingText(*info, NowPlayingKey::artist)) {
        metadata["xesam:artist"] = std::vector<std::string>{*artist};
    }
    if (auto album = nowPlayingText(*info, NowPlayingKey::albumTitle)) metadata["xesam:album"] = *album;
    if (duration) metadata["mpris:length"] = microseconds(*duration);
    if (auto art = nowPlayingArtwork(*info)) metadata["mpris:artUrl"] = fileUrl(art->file.string());
    if (auto name = nowPlayingText(*info, NowPlayingKey::deviceName)) metadata["orbilane:deviceName"] = *name;
    if (auto name = nowPlayingText(*info, NowPlayingKey::playerName)) metadata["orbilane:playerName"] = *name;
    set(playerInterface, "Metadata", metadata);
    const double rate = nowPlayingNumber(*info, NowPlayingKey::playbackRate).value_or(0);
    set(playerInterface, "PlaybackStatus", rate > 0 ? "Playing" : "Paused");
    set(playerInterface, "Position",
        microseconds(nowPlayingNumber(*info, NowPlayingKey::elapsedPlaybackTime).value_or(0)));
    set(playerInterface, "Volume", std::clamp(nowPlayingNumber(*info, NowPlayingKey::volume).value_or(0), 0.0, 1.0));
    if (!ownsName_) {
        auto owned = bus_->requestName(busName);
        if (owned) {
            ownsName_ = true;
        } else {
            Logger::general().error("MPRIS: could not own {}: {}", busName, owned.error().describe());
        }
    }
}

void MprisMediaPlayer::enabledChanged(RemoteCommand command, bool enabled) {
    switch (command) {
        case RemoteCommand::play: set(playerInterface, "CanPlay", enabled); break;
        case RemoteCommand::pause: set(playerInterface, "CanPause", enabled); break;
        case RemoteCommand::nextTrack: set(playerInterface, "CanGoNext", enabled); break;
        case RemoteCommand::previousTrack: set(playerInterface, "CanGoPrevious", enabled); break;
        case RemoteCommand::changePlaybackPosition: set(playerInterface, "CanSeek", enabled); break;
        case RemoteCommand::stop:
        case RemoteCommand::togglePlayPause: break;
    }
}

void MprisMediaPlayer::answer(const DBusMethodInvocation& call, RemoteCommandEvent commandEvent) {
    if (RemoteCommandCenter::perform(commandEvent) == RemoteCommandStatus::success) {
        call.reply();
    } else {
        call.fail({commandFailed, "command failed"});
    }
}

}  // namespace orbilane
