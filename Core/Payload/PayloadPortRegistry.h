#pragma once
// The payload ports held by running uploads, process-wide. Every release is announced, so
// that links can send packets that were waiting for a free port.

#include <cstdint>
#include <vector>

namespace orbilane {

class PayloadPortRegistry {
public:
    PayloadPortRegistry() = delete;

    // Posted on the main queue whenever a port is released. The notification's userInfo holds
    // the port as a std::uint16_t; its object is null.
    static constexpr const char* portReleaseNotification = "org.zentrovia.uploadTask.portReleasedNotification";

    // Uploads listen on the first free port of this range.
    static constexpr std::uint16_t firstPort = 1739;
    static constexpr std::uint16_t lastPort = 1764;

    static bool isPortUsed(std::uint16_t port);
    // Lists the port (once: a port already listed is not added again).
    static void usePort(std::uint16_t port);
    // Removes the port and announces it; a port not listed is neither removed nor announced.
    static void releasePort(std::uint16_t port);
    // The ports held now, in the order they were taken.
    static std::vector<std::uint16_t> usedPorts();
};

}  // namespace orbilane
