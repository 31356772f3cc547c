#include "UI/QtSoundPlayer.h"

#include "Platform/Log.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QSoundEffect>

namespace orbilane {

QtSoundPlayer::QtSoundPlayer(QUrl source) : source_(std::move(source)) {}

QtSoundPlayer::~QtSoundPlayer() = default;

bool QtSoundPlayer::playLooping() {
    if (QMediaDevices::audioOutputs().isEmpty()) {
        Logger::ui().notice("No audio output (no sound server?): ringing without sound");
        return false;
    }
    if (!effect_) {
        effect_ = std::make_unique<QSoundEffect>();
        QObject::connect(effect_.get(), &QSoundEffect::statusChanged, effect_.get(), [effect = effect_.get()] {
            if (effect->status() == QSoundEffect::Error) {
                Logger::ui().error("The ringing sound cannot be played: {}", effect->source().toString().toStdString());
            }
        });
        effect_->setSource(source_);
        effect_->setLoopCount(QSoundEffect::Infinite);
        effect_->setVolume(1.0f);
    }
    // Plays as soon as it is loaded when it is not yet.
    effect_->play();
    return true;
}

void QtSoundPlayer::stop() {
    if (effect_) effect_->stop();
}

}  // namespace orbilane
