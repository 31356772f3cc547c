#pragma once
// What orbilane-testhost adds for the status services' end-to-end tests: the ringing window and
// sound report on stdout as they show, start and stop (the sound without an audio server), and
// the services' kept statuses, the clipboard and the activity log read back as JSON.

#include "EventLines.h"
#include "Platform/RingWindow.h"
#include "Platform/SoundPlayer.h"
#include "Services/ActivityLog.h"
#include "Services/Battery/BatteryService.h"
#include "Services/ConnectivityReport/ConnectivityReportService.h"
#include "UI/FindMyDeviceWindow.h"
#include "UI/QtRingWindow.h"

#include <QLabel>
#include <QPushButton>

#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

// The program's window, with a `ringWindow` line at each show and close.
class ReportingRingWindow final : public RingWindow {
public:
    void show(const std::string& initiatorName, std::function<void()> stopRequested) override {
        window_.show(initiatorName, [stopRequested = std::move(stopRequested)] {
            emitEvent("ringWindow", {{"shown", false}, {"by", "user"}});
            stopRequested();
        });
        const auto* window = window_.window();
        emitEvent("ringWindow", {{"shown", window && window->isVisible()},
                                 {"title", window ? window->titleLabel()->text().toStdString() : ""},
                                 {"subtitle", window ? window->subtitleLabel()->text().toStdString() : ""},
                                 {"flags", window ? static_cast<int>(window->windowFlags()) : 0}});
    }
    void close() override {
        const bool wasShown = window_.window() != nullptr;
        window_.close();
        if (wasShown) emitEvent("ringWindow", {{"shown", false}, {"by", "program"}});
    }
    // Presses "Stop Ringing"; false without a window.
    bool pressStop() {
        if (!window_.window()) return false;
        window_.window()->stopButton()->click();
        return true;
    }

private:
    QtRingWindow window_;
};

// A sound player for hosts without audio: `sound` lines say when it plays and stops.
class ReportingSoundPlayer final : public SoundPlayer {
public:
    bool playLooping() override {
        emitEvent("sound", {{"playing", true}});
        return true;
    }
    void stop() override { emitEvent("sound", {{"playing", false}}); }
};

inline Json statusesJson(const std::vector<std::shared_ptr<Service>>& services, const std::string& deviceId) {
    Json fields = {{"deviceId", deviceId}, {"battery", nullptr}, {"connectivity", nullptr}};
    for (const auto& service : services) {
        if (auto battery = std::dynamic_pointer_cast<BatteryService>(service)) {
            auto found = battery->statuses().find(deviceId);
            if (found != battery->statuses().end()) {
                fields["battery"] = {{"currentCharge", found->second.currentCharge},
                                     {"isCharging", found->second.isCharging}};
            }
        }
        if (auto connectivity = std::dynamic_pointer_cast<ConnectivityReportService>(service)) {
            auto found = connectivity->statuses().find(deviceId);
            if (found != connectivity->statuses().end()) {
                fields["connectivity"] = {{"networkType", found->second.networkType},
                                          {"signalStrength", found->second.signalStrength}};
            }
        }
    }
    return fields;
}

inline Json activityJson() {
    Json entries = Json::array();
    for (const auto& entry : ActivityLog::shared().entries()) {
        entries.push_back({{"text", entry.text}, {"kind", static_cast<int>(entry.kind)}});
    }
    return {{"entries", entries}};
}

}  // namespace orbilane::testing
