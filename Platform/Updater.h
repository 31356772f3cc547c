#pragma once
// Software updates come from the system's packages: the updater keeps the user's
// automatic-check setting and never downloads or runs anything.

#include "Platform/UserDefaults.h"

#include <memory>

namespace orbilane {

class Updater {
public:
    static constexpr const char* automaticChecksKey = "automaticallyChecksForUpdates";

    explicit Updater(std::shared_ptr<UserDefaults> settings) : settings_(std::move(settings)) {}

    // Off when absent.
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool enabled);
    // Logs that updates come with the system's packages; checks nothing.
    void checkForUpdates() const;

private:
    std::shared_ptr<UserDefaults> settings_;
};

}  // namespace orbilane
