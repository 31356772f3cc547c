#pragma once
// A device's side of the viewer's tests: our encoder streaming the test pattern over UDP.

#include "../RemoteDisplay/DisplayTestSupport.h"
#include "RemoteDisplay/DisplayStreamer.h"

#include <cstdint>
#include <memory>

namespace orbilane::testing {

// Sends `frames` pictures of the pattern (the first a keyframe) to 127.0.0.1:port through the
// streamer it returns (still sending; stop it once they arrived); null when no software encoder
// opens.
inline std::shared_ptr<DisplayStreamer> streamTestPattern(std::uint16_t port, int width, int height, int frames) {
    auto streamer = DisplayStreamer::create("127.0.0.1", port);
    if (encodeTestPattern(*streamer, width, height, frames)) return streamer;
    streamer->stop();
    return nullptr;
}

}  // namespace orbilane::testing
