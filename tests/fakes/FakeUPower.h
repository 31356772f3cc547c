#pragma once
// UPower on a test bus: org.freedesktop.UPower with a display device whose State the test
// changes, each change announced by PropertiesChanged (with a new UpdateTime, so that an
// unchanged state is announced too).

#include "FakeDBusService.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orbilane::testing {

class FakeUPower {
public:
    explicit FakeUPower(const std::string& busAddress);

    bool ready() const { return service_.ready() && display_ != nullptr; }
    // UPower's states: 1 charging, 2 discharging.
    void change(std::uint32_t state);

private:
    FakeDBusService service_;
    std::shared_ptr<DBusExportedObject> manager_;
    std::shared_ptr<DBusExportedObject> display_;
    std::uint64_t updateTime_ = 1;
};

}  // namespace orbilane::testing
