#pragma once
// The desktop's remote commands of the process (media keys, the shell's now-playing
// controls): per command a list of handlers and an enabled flag. The session-bus backend turns
// MPRIS2 method calls into events here; tests perform them directly. Main thread.

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace orbilane {

enum class RemoteCommand { pause, play, stop, togglePlayPause, nextTrack, previousTrack, changePlaybackPosition };
inline constexpr std::size_t remoteCommandCount = 7;

enum class RemoteCommandStatus { success = 0, commandFailed = 200 };

struct RemoteCommandEvent {
    RemoteCommand command = RemoteCommand::play;
    // Set on change-position events only: the wanted position in seconds.
    std::optional<double> positionTime;
};

using RemoteCommandHandler = std::function<RemoteCommandStatus(const RemoteCommandEvent&)>;

class RemoteCommandCenter {
public:
    virtual ~RemoteCommandCenter() = default;

    void removeHandlers(RemoteCommand command);
    void addHandler(RemoteCommand command, RemoteCommandHandler handler);
    std::size_t handlerCount(RemoteCommand command) const;
    void setEnabled(RemoteCommand command, bool enabled);
    // False until set.
    bool isEnabled(RemoteCommand command) const;

    // The event as the desktop delivers it: to the command's first handler; command failed
    // when it has none.
    RemoteCommandStatus perform(const RemoteCommandEvent& event);

protected:
    // After a flag changed value.
    virtual void enabledChanged(RemoteCommand, bool) {}

private:
    static std::size_t index(RemoteCommand command) { return static_cast<std::size_t>(command); }

    std::array<std::vector<RemoteCommandHandler>, remoteCommandCount> handlers_;
    std::array<bool, remoteCommandCount> enabled_{};
};

}  // namespace orbilane
