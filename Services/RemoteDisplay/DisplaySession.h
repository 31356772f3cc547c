#pragma once
// What the remote display service needs of a running display session, and of whatever builds
// one from an offer. The program's session captures a virtual or mirrored monitor, encodes it
// and streams it to the device; tests use scripted sessions.

#include "Services/RemoteDisplay/DisplayInputInjector.h"
#include "Services/RemoteDisplay/RemoteDisplayOffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class DisplaySession {
public:
    virtual ~DisplaySession() = default;

    // Starts the capture; `done` runs once, on the main queue, with nothing on success or the
    // reason the capture could not start.
    virtual void start(std::function<void(std::optional<std::string> error)> done) = 0;
    // Ends everything; a second call does nothing. Lets go of a button a touch still holds.
    virtual void stop() = 0;
    virtual void requestKeyframe() = 0;
    // Access units produced so far; zero for a session that never streamed.
    virtual std::uint64_t encodedFrames() const = 0;
    // The device's touches and scrolls on the streamed monitor.
    virtual DisplayInputInjector& inputInjector() = 0;

    // Set by the owner before start(); either may be called from any thread.
    std::function<void(const std::string& deviceId)> onEnded;
    // A cursor shape: PNG bytes (none: no image) and the hot spot.
    std::function<void(std::optional<std::vector<std::uint8_t>> png, double hotX, double hotY)> onCursorUpdate;
};

class DisplaySessionFactory {
public:
    virtual ~DisplaySessionFactory() = default;
    // Builds a session for an offer; blocks (makes the monitor, the encoder, the sink), so it
    // runs off the main thread. `mirror`: a desktop share that streams the main monitor rather
    // than a new one. Null when it cannot be built; `failure` then may hold a text for the user.
    virtual std::shared_ptr<DisplaySession> build(const std::string& deviceId, const RemoteDisplayOffer& offer,
                                                  bool mirror, std::string& failure) = 0;
};

}  // namespace orbilane
