#include "Services/RemoteDisplay/VirtualDisplay.h"

#include "Platform/Log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace orbilane {

namespace {

const Logger& log() { return Logger::services(); }

std::string ladderText(const std::vector<double>& ladder) {
    std::string out = "[";
    for (std::size_t i = 0; i < ladder.size(); ++i) out += fmt::format("{}{:.1f}", i ? ", " : "", ladder[i]);
    return out + "]";
}

long roundHalfAway(double value) { return std::lround(value); }

}  // namespace

std::vector<double> VirtualDisplay::refreshLadder(double rate) {
    std::vector<double> ladder;
    for (double step : {60.0, 90.0, 120.0, 144.0}) {
        if (rate + 1 >= step) ladder.push_back(step);
    }
    if (std::none_of(ladder.begin(), ladder.end(), [&](double r) { return std::fabs(r - rate) < 1; })) ladder.push_back(rate);
    return ladder;
}

std::vector<double> VirtualDisplay::fallbackLadder(double rate) { return {std::min(rate, 60.0)}; }

std::vector<VirtualDisplay::Size> VirtualDisplay::sizesOffered(Size main, const std::vector<Size>& alternates) {
    std::vector<Size> sizes{main};
    for (const auto& size : alternates) {
        if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
    }
    return sizes;
}

VirtualDisplayDescriptor VirtualDisplay::descriptorFor(const std::string& name, const std::vector<Size>& sizes, bool retina) {
    const int k = retina ? 2 : 1;
    VirtualDisplayDescriptor descriptor;
    descriptor.name = name;
    for (const auto& size : sizes) {
        descriptor.maxPixelsWide = std::max(descriptor.maxPixelsWide, size.width * k);
        descriptor.maxPixelsHigh = std::max(descriptor.maxPixelsHigh, size.height * k);
    }
    if (!sizes.empty()) {
        descriptor.widthMillimetres = sizes.front().width * millimetresPerPoint;
        descriptor.heightMillimetres = sizes.front().height * millimetresPerPoint;
    }
    return descriptor;
}

std::optional<DisplayModeInfo> VirtualDisplay::bestMode(const std::vector<DisplayModeInfo>& modes, Size points, bool hiDPI,
                                                        double rate) {
    const int k = hiDPI ? 2 : 1;
    std::optional<DisplayModeInfo> best;
    for (const auto& mode : modes) {
        if (mode.pointWidth != points.width || mode.pointHeight != points.height) continue;
        if (mode.pixelWidth < points.width * k - 2 || mode.pixelHeight < points.height * k - 2) continue;
        if (!best || std::fabs(mode.refreshRate - rate) < std::fabs(best->refreshRate - rate)) best = mode;
    }
    return best;
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::create(VirtualDisplayBackend& backend, const std::string& name, Size points,
                                                       bool retina, const std::vector<Size>& alternates, double rate,
                                                       std::string& reason, Sleep sleep) {
    if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    const auto sizes = sizesOffered(points, alternates);
    auto monitor = backend.create(descriptorFor(name, sizes, retina), reason);
    if (!monitor) return nullptr;
    // Without a per-monitor scale the monitor has one pixel per point, whatever was asked;
    // logRealisedGeometry says so.
    const bool hiDPI = retina && monitor->hasPerMonitorScale();
    const int k = hiDPI ? 2 : 1;

    double achieved = 0;
    bool accepted = false;
    for (const auto& ladder : {refreshLadder(rate), fallbackLadder(rate)}) {
        std::vector<VirtualDisplayMode> modes;
        for (const auto& size : sizes) {
            for (double r : ladder) modes.push_back({size.width * k, size.height * k, r});
        }
        if (!monitor->applySettings(hiDPI, modes)) {
            log().error("Virtual display apply(settings) failed for {}x{} with rates {}", points.width, points.height,
                        ladderText(ladder));
            continue;
        }
        achieved = *std::max_element(ladder.begin(), ladder.end());
        if (achieved < rate - 1) {
            log().error("The display server rejected the {:f}Hz ladder; the display runs at {:f}Hz and so will the stream",
                        rate, achieved);
        }
        accepted = true;
        break;
    }
    if (!accepted) {
        log().error("Virtual display apply(settings) failed for every refresh ladder");
        if (reason.empty()) reason = monitor->lostReason();
        return nullptr;
    }

    std::unique_ptr<VirtualDisplay> display(new VirtualDisplay());
    display->displayId_ = monitor->displayId();
    if (display->displayId_ == 0) {
        log().error("The virtual display got no id: the display server did not register it");
        return nullptr;
    }
    display->points_ = points;
    display->requestedRate_ = rate;
    std::string sizesText;
    for (const auto& size : sizes) sizesText += fmt::format("{}{}x{}", sizesText.empty() ? "" : " ", size.width, size.height);
    log().info("Virtual display created: id={} {}x{}pt retina={} (looks-like sizes offered: {})", display->displayId_,
               points.width, points.height, retina, sizesText);

    if (hiDPI || achieved > 61) {
        bool selected = false;
        for (int attempt = 0; attempt < modeSelectionAttempts && !selected; ++attempt) {
            if (attempt > 0) sleep(std::chrono::milliseconds(100));
            const auto modes = monitor->availableModes();
            if (modes.empty()) {
                log().debug("Modes for display {} not available yet", display->displayId_);
                continue;
            }
            auto best = bestMode(modes, points, hiDPI, achieved);
            if (!best) {
                log().debug("No {}x {}x{} mode offered yet by display {}", k, points.width, points.height, display->displayId_);
                continue;
            }
            selected = monitor->selectMode(*best);
            if (selected) {
                log().info("Selected mode: {}x{}pt, backing {}x{}px, {}Hz", points.width, points.height, best->pixelWidth,
                           best->pixelHeight, roundHalfAway(best->refreshRate));
            } else {
                log().error("Failed to select the mode");
            }
        }
        if (!selected) {
            log().error("Giving up on selecting the {}x{}@{:f}Hz mode; the stream will use whatever mode the display came up in",
                        points.width, points.height, rate);
        }
    }
    display->monitor_ = std::move(monitor);
    return display;
}

VirtualDisplay::~VirtualDisplay() {
    if (!monitor_) return;
    log().info("Releasing virtual display id={}", displayId_);
    monitor_.reset();
}

VirtualDisplay::Size VirtualDisplay::backingPixelSize() const {
    auto mode = monitor_->currentMode();
    if (!mode) return points_;
    if (mode->pixelWidth < 1 || mode->pixelHeight < 1) return {mode->pointWidth, mode->pointHeight};
    return {mode->pixelWidth, mode->pixelHeight};
}

void VirtualDisplay::logRealisedGeometry(double requestedScale) const {
    auto mode = monitor_->currentMode();
    const Size pointSize = mode ? Size{mode->pointWidth, mode->pointHeight} : points_;
    const Size backing = backingPixelSize();
    const double hz = mode ? mode->refreshRate : 0;
    const double realised = pointSize.width >= 1 ? double(backing.width) / pointSize.width : 1.0;
    log().info("Virtual display realised: {}x{}pt, backing {}x{}px, scale {:f} (requested {:f}), {}Hz (requested {}Hz)",
               pointSize.width, pointSize.height, backing.width, backing.height, realised, requestedScale,
               roundHalfAway(hz), roundHalfAway(requestedRate_));
    if (requestedScale > 1.0 && realised < requestedScale - 0.1) {
        log().error("Requested {:f}x but the display realised {:f}x — the stream will have fewer pixels than intended and "
                    "may look soft. X11 has no per-monitor scale: the monitor has one pixel per point.",
                    requestedScale, realised);
    }
    if (hz > 0 && hz < requestedRate_ - 1.0) {
        log().error("Requested {:f}Hz but the display realised {:f}Hz — the desktop composites, and the capture delivers, "
                    "no faster than this.",
                    requestedRate_, hz);
    }
}

}  // namespace orbilane
