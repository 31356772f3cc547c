#pragma once
// A sound player without audio: whether it is playing, and how often it was started.

#include "Platform/SoundPlayer.h"

namespace orbilane::testing {

class SimulatedSoundPlayer final : public SoundPlayer {
public:
    bool playLooping() override {
        ++plays;
        playing = available;
        return available;
    }
    void stop() override { playing = false; }

    bool available = true;  // false: no audio server
    bool playing = false;
    int plays = 0;
};

}  // namespace orbilane::testing
