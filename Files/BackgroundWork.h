#pragma once
// Work that may outlive its owner (closing SSH sessions, connection attempts) runs on a thread
// of its own. The process waits for such work, a few seconds at most, before it exits: libssh
// and OpenSSL clean up at exit, and a session still closing then would crash the exit.

#include <functional>

namespace orbilane::BackgroundWork {

void start(std::function<void()> work);

// Work under way on a thread the caller runs itself (an operation queue's worker), waited for
// at exit like started work. Held until the work has let go of everything it used.
class Busy {
public:
    Busy();
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

}  // namespace orbilane::BackgroundWork
