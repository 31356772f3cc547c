#pragma once
// Plays the ringing sound in a loop at full volume until stopped. Main thread.

namespace orbilane {

class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Starts the loop from the beginning. False when nothing can be played (no audio server, no
    // sound): the caller rings silently.
    virtual bool playLooping() = 0;
    // Stops at once; nothing when not playing.
    virtual void stop() = 0;
};

}  // namespace orbilane
