#pragma once
// logind's manager object on a test bus, for what the program asks of it: the PrepareForSleep
// signal before sleep (true) and after waking (false), and inhibitors (Inhibit hands out a
// pipe's write end; the inhibitor lasts while the caller keeps it open).
//
//     FakeLogind logind(bus.address());
//     logind.prepareForSleep(false);   // the machine woke up

#include "FakeDBusService.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orbilane::testing {

class FakeLogind {
public:
    explicit FakeLogind(const std::string& address);
    ~FakeLogind();

    bool ready() const { return service_.ready() && manager_ != nullptr; }
    void prepareForSleep(bool sleeping);

    struct Inhibitor {
        std::string what, who, why, mode;
        int readEnd = -1;  // EOF here once every copy of the handed-out end is closed
    };
    // The inhibitors taken so far, in order.
    std::vector<Inhibitor> inhibitors() const;
    // Whether the caller still holds the inhibitor (its descriptor is open somewhere).
    static bool held(const Inhibitor& inhibitor);

private:
    FakeDBusService service_;
    std::shared_ptr<DBusExportedObject> manager_;
    mutable std::mutex mutex_;
    std::vector<Inhibitor> inhibitors_;
};

}  // namespace orbilane::testing
