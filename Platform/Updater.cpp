#include "Platform/Updater.h"

#include "Platform/Log.h"

namespace orbilane {

bool Updater::automaticallyChecksForUpdates() const {
    return settings_->boolean(automaticChecksKey).value_or(false);
}

void Updater::setAutomaticallyChecksForUpdates(bool enabled) { settings_->set(automaticChecksKey, enabled); }

void Updater::checkForUpdates() const {
    Logger::general().notice("Updates to Orbilane come with the system's packages; nothing is downloaded");
}

}  // namespace orbilane
