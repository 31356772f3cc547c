#pragma once
// The now-playing entry and the remote commands as one MPRIS2 player on the session bus,
// "org.mpris.MediaPlayer2.orbilane" at /org/mpris/MediaPlayer2, so that the desktop's media
// controls and playerctl read and drive the phone's players.
//
// The name is owned while the entry holds something and released when it is emptied. The
// entry becomes Metadata (title, artist, album, length in µs, a track id that changes with the
// track, the art file as mpris:artUrl, and "orbilane:deviceName" and "orbilane:playerName"),
// PlaybackStatus (from the rate; Stopped when empty), Position and a read-only Volume; the
// enabled flags become CanPlay, CanPause, CanGoNext, CanGoPrevious and CanSeek. Play, Pause,
// PlayPause, Next and Previous perform the commands; SetPosition (current track only) and Seek
// perform a change of position to an absolute time. Stop and any command that fails answer
// with a D-Bus error. Main thread: the bus calls arrive on the given queue.

#include "Platform/DBus/DBusConnection.h"
#include "Platform/MainQueue.h"
#include "Platform/NowPlayingCenter.h"
#include "Platform/RemoteCommandCenter.h"
#include "Platform/Result.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orbilane {

class MprisMediaPlayer final : public NowPlayingCenter,
                               public RemoteCommandCenter,
                               public std::enable_shared_from_this<MprisMediaPlayer> {
    struct Passkey {};

public:
    static constexpr const char* busName = "org.mpris.MediaPlayer2.orbilane";
    static constexpr const char* objectPath = "/org/mpris/MediaPlayer2";
    static constexpr const char* rootInterface = "org.mpris.MediaPlayer2";
    static constexpr const char* playerInterface = "org.mpris.MediaPlayer2.Player";
    static constexpr const char* commandFailed = "org.zentrovia.Orbilane.Error.CommandFailed";

    // Exports the object; the name waits for the first entry.
    static Result<std::shared_ptr<MprisMediaPlayer>, DBusError> create(std::shared_ptr<DBusConnection> bus,
                                                                       std::shared_ptr<MainQueue> queue);
    MprisMediaPlayer(Passkey, std::shared_ptr<DBusConnection> bus);
    ~MprisMediaPlayer() override;

    void setNowPlayingInfo(std::optional<NowPlayingInfo> info) override;

    bool ownsName() const { return ownsName_; }
    const std::string& trackId() const { return trackId_; }

    // "file://" and the path with every byte but unreserved ones and "/" percent-encoded.
    static std::string fileUrl(const std::string& path);
    // Seconds as whole microseconds, saturated to the int64 range; 0 when not finite.
    static std::int64_t microseconds(double seconds);

protected:
    void enabledChanged(RemoteCommand command, bool enabled) override;

private:
    void publish();
    void set(const char* interface, const char* name, DBusValue value);
    // Performs the command and answers the call with its outcome.
    void answer(const DBusMethodInvocation& call, RemoteCommandEvent event);

    const std::shared_ptr<DBusConnection> bus_;
    std::shared_ptr<DBusExportedObject> object_;
    bool ownsName_ = false;
    std::string trackKey_;
    std::uint64_t trackNumber_ = 0;
    std::string trackId_ = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
};

}  // namespace orbilane
