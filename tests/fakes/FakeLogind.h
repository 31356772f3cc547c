#pragma once
// logind's manager object on a test bus, for the one thing the program asks of it: the
// PrepareForSleep signal before sleep (true) and after waking (false).
//
//     FakeLogind logind(bus.address());
//     logind.prepareForSleep(false);   // the machine woke up

#include "FakeDBusService.h"

#include <memory>
#include <string>

namespace orbilane::testing {

class FakeLogind {
public:
    explicit FakeLogind(const std::string& address);

    bool ready() const { return service_.ready() && manager_ != nullptr; }
    void prepareForSleep(bool sleeping);

private:
    FakeDBusService service_;
    std::shared_ptr<DBusExportedObject> manager_;
};

}  // namespace orbilane::testing
