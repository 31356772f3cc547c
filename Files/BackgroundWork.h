#pragma once
// Work that may outlive its owner (closing SSH sessions, connection attempts) runs on a thread
// of its own. The process waits for such work, a few seconds at most, before it exits: libssh
// and OpenSSL clean up at exit, and a session still closing then would crash the exit.

#include <functional>

namespace orbilane::BackgroundWork {

void start(std::function<void()> work);

}  // namespace orbilane::BackgroundWork
