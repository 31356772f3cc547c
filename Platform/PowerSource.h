#pragma once
// The desktop's own battery: its charge now, and a call when the power sources change.

#include "Platform/Result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orbilane {

struct PowerReading {
    std::int64_t currentCharge = 0;  // percent; above 100 when the source says so
    bool isCharging = false;

    friend bool operator==(const PowerReading&, const PowerReading&) = default;
};

class PowerSource {
public:
    virtual ~PowerSource() = default;

    // The battery's state now; none on a machine without a battery; an error text when the
    // sources could not be read at all.
    virtual Result<std::optional<PowerReading>, std::string> read() = 0;
    // Calls onChange on the main queue after each change of the power sources, until
    // stopMonitoring. False (logged) when changes cannot be watched; reading still works.
    virtual bool startMonitoring(std::function<void()> onChange) = 0;
    virtual void stopMonitoring() = 0;
};

}  // namespace orbilane
