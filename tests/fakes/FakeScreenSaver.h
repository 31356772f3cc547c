#pragma once
// org.freedesktop.ScreenSaver on a test bus: Inhibit hands out cookies 1, 2, ...; UnInhibit and
// SimulateUserActivity are recorded.
//
//     FakeScreenSaver saver(bus.address());
//     ASSERT_TRUE(saver.waitForInhibits(1));

#include "FakeDBusService.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orbilane::testing {

class FakeScreenSaver {
public:
    explicit FakeScreenSaver(const std::string& address);

    bool ready() const { return service_.ready() && object_ != nullptr; }
    // Cookie → (application, reason) of the inhibits not yet released.
    std::map<std::uint32_t, std::pair<std::string, std::string>> active() const;
    int activityCount() const;
    const FakeDBusService& service() const { return service_; }

private:
    FakeDBusService service_;
    std::shared_ptr<DBusExportedObject> object_;
    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, std::pair<std::string, std::string>> active_;
    int activity_ = 0;
};

}  // namespace orbilane::testing
