#include "Services/RemoteDisplay/DisplayInputInjector.h"

#include <algorithm>
#include <cmath>

namespace orbilane {

std::optional<DisplayInputInjector::Phase> DisplayInputInjector::parsePhase(std::string_view text) {
    if (text == "down") return Phase::down;
    if (text == "move") return Phase::move;
    if (text == "up") return Phase::up;
    if (text == "hover") return Phase::hover;
    if (text == "hoverExit") return Phase::hoverExit;
    if (text == "rightClick") return Phase::rightClick;
    return std::nullopt;
}

DisplayInputInjector::DisplayInputInjector(std::shared_ptr<InputInjector> injector, BoundsProvider bounds, ReachCheck reach)
    : injector_(std::move(injector)), bounds_(std::move(bounds)), reach_(std::move(reach)) {}

std::optional<std::pair<int, int>> DisplayInputInjector::place(double nx, double ny) {
    if (!std::isfinite(nx) || !std::isfinite(ny) || !injector_) return std::nullopt;
    const auto bounds = bounds_ ? bounds_() : std::nullopt;
    if (!bounds || bounds->width < 1 || bounds->height < 1) return std::nullopt;
    if (reach_) {
        // The X server would hold the pointer at the edge of what an output shows: a click
        // there acts on another monitor's window.
        if (auto why = reach_(); !why.empty()) {
            if (!toldUnreachable_) {
                toldUnreachable_ = true;
                if (onUnreachable) onUnreachable(why);
            }
            return std::nullopt;
        }
    }
    nx = std::clamp(nx, 0.0, 1.0);
    ny = std::clamp(ny, 0.0, 1.0);
    lastTouch_ = {nx, ny};
    // The right and bottom edges are the monitor's last pixels: one further is the next monitor.
    return std::make_pair(bounds->x + std::min(static_cast<int>(nx * bounds->width), bounds->width - 1),
                          bounds->y + std::min(static_cast<int>(ny * bounds->height), bounds->height - 1));
}

void DisplayInputInjector::handleTouch(Phase phase, double nx, double ny) {
    if (phase == Phase::hoverExit) return;
    const auto at = place(nx, ny);
    if (!at) {
        // A press the device ends still ends here, wherever the pointer is now.
        if (isDown_ && (phase == Phase::up || phase == Phase::hover) && std::isfinite(nx) && std::isfinite(ny)) {
            releaseHeld();
        }
        return;
    }
    const auto [x, y] = *at;
    switch (phase) {
        case Phase::down:
            isDown_ = true;
            injector_->movePointerTo(x, y);
            injector_->press(MouseButton::left);
            break;
        case Phase::move: injector_->movePointerTo(x, y); break;
        case Phase::up:
            isDown_ = false;
            injector_->movePointerTo(x, y);
            injector_->release(MouseButton::left);
            break;
        case Phase::hover:
            injector_->movePointerTo(x, y);
            if (isDown_) {
                isDown_ = false;
                injector_->release(MouseButton::left);
            }
            break;
        case Phase::hoverExit: break;
        case Phase::rightClick:
            injector_->movePointerTo(x, y);
            injector_->press(MouseButton::right);
            injector_->release(MouseButton::right);
            break;
    }
}

void DisplayInputInjector::scroll(double dx, double dy, std::optional<std::pair<double, double>> at) {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    const auto [nx, ny] = at.value_or(lastTouch_);
    const auto spot = place(nx, ny);
    if (!spot) return;
    injector_->movePointerTo(spot->first, spot->second);
    // Held to what a 32-bit wheel delta can say.
    constexpr double limit = 2147483647.0;
    injector_->scroll(std::clamp(dx, -limit, limit), std::clamp(dy, -limit, limit));
}

void DisplayInputInjector::releaseHeld() {
    if (!isDown_) return;
    isDown_ = false;
    if (injector_) injector_->release(MouseButton::left);
}

}  // namespace orbilane
