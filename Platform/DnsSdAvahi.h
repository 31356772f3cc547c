#pragma once
// The DNS-SD backend of the programs: avahi-daemon, reached over the system bus with the Avahi
// client library. One client on one Avahi poll thread serves the whole process; a daemon that
// is missing, stops or restarts shows up as an ordinary failure of the browsers, resolutions
// and registrations in force, and the next one made connects again. Every call that goes to the
// daemon runs on a thread of the backend's own, never on the caller's: a daemon that does not
// answer costs the caller nothing, and what the call finds (a failure too) comes through the
// handlers.

#include "Platform/DnsSd.h"

#include <memory>

namespace orbilane {

std::shared_ptr<DnsSdBackend> makeAvahiDnsSdBackend();

}  // namespace orbilane
