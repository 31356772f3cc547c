#pragma once
// The ringing sound over QSoundEffect: our own WAV from the program's resources, looped at full
// volume through the desktop's sound server. Without an audio output it plays nothing and says
// so; the caller rings silently. Main thread.

#include "Platform/SoundPlayer.h"

#include <QUrl>

#include <memory>

class QSoundEffect;

namespace orbilane {

class QtSoundPlayer final : public SoundPlayer {
public:
    static constexpr const char* ringSound = "qrc:/sounds/ring.wav";

    explicit QtSoundPlayer(QUrl source = QUrl(ringSound));
    ~QtSoundPlayer() override;

    bool playLooping() override;
    void stop() override;

    // Null until the first play.
    const QSoundEffect* effect() const { return effect_.get(); }

private:
    const QUrl source_;
    std::unique_ptr<QSoundEffect> effect_;
};

}  // namespace orbilane
