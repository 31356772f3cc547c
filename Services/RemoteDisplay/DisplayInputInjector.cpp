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

DisplayInputInjector::DisplayInputInjector(std::shared_ptr<InputInjector> injector, BoundsProvider bounds)
    : injector_(std::move(injector)), bounds_(std::move(bounds)) {}

void DisplayInputInjector::handleTouch(Phase phase, double nx, double ny) {
    if (!std::isfinite(nx) || !std::isfinite(ny) || !injector_) return;
    const auto bounds = bounds_ ? bounds_() : std::nullopt;
    if (!bounds || bounds->width < 1 || bounds->height < 1) return;
    nx = std::clamp(nx, 0.0, 1.0);
    ny = std::clamp(ny, 0.0, 1.0);
    // The right and bottom edges are the monitor's last pixels: one further is the next monitor.
    const int x = bounds->x + std::min(static_cast<int>(nx * bounds->width), bounds->width - 1);
    const int y = bounds->y + std::min(static_cast<int>(ny * bounds->height), bounds->height - 1);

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
    if (!std::isfinite(dx) || !std::isfinite(dy) || !injector_) return;
    if (at) handleTouch(Phase::move, at->first, at->second);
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
