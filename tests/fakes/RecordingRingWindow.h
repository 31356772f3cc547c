#pragma once
// A ringing window without a screen: what it shows, and the user's stop (button or closing).

#include "Platform/RingWindow.h"

#include <functional>
#include <string>
#include <utility>

namespace orbilane::testing {

class RecordingRingWindow final : public RingWindow {
public:
    void show(const std::string& initiatorName, std::function<void()> stopRequested) override {
        ++shows;
        shown = true;
        name = initiatorName;
        stop_ = std::move(stopRequested);
    }
    void close() override {
        ++closes;
        shown = false;
        stop_ = nullptr;
    }

    // The user presses "Stop Ringing" or closes the window.
    void userStops() {
        auto stop = std::exchange(stop_, nullptr);
        if (stop) stop();
    }

    bool shown = false;
    std::string name;
    int shows = 0;
    int closes = 0;

private:
    std::function<void()> stop_;
};

}  // namespace orbilane::testing
