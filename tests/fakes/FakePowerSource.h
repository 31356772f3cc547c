#pragma once
// The desktop's battery as a test sets it: a reading, no battery, or a failing read; whether
// changes are watched, and a change the test signals.

#include "Platform/PowerSource.h"

#include <functional>
#include <optional>
#include <string>

namespace orbilane::testing {

class FakePowerSource final : public PowerSource {
public:
    Result<std::optional<PowerReading>, std::string> read() override {
        ++reads;
        if (failure) return unexpected(*failure);
        return reading;
    }
    bool startMonitoring(std::function<void()> onChange) override {
        ++starts;
        if (!canMonitor) return false;
        onChange_ = std::move(onChange);
        return true;
    }
    void stopMonitoring() override {
        ++stops;
        onChange_ = nullptr;
    }

    bool isMonitored() const { return static_cast<bool>(onChange_); }
    // The power sources change to `next`; told only while watched.
    void change(std::optional<PowerReading> next) {
        reading = next;
        if (onChange_) onChange_();
    }

    std::optional<PowerReading> reading;
    std::optional<std::string> failure;
    bool canMonitor = true;
    int reads = 0;
    int starts = 0;
    int stops = 0;

private:
    std::function<void()> onChange_;
};

}  // namespace orbilane::testing
