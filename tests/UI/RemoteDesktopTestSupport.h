#pragma once
// A device's side of the viewer's tests: our encoder streaming the test pattern over UDP.

#include "../RemoteDisplay/DisplayTestSupport.h"
#include "RemoteDisplay/DisplayEncoder.h"
#include "RemoteDisplay/DisplayStreamer.h"

#include <cstdint>
#include <memory>

namespace orbilane::testing {

// Sends `frames` pictures of the pattern (the first a keyframe) to 127.0.0.1:port through the
// streamer it returns (still sending; stop it once they arrived); null when no software encoder
// opens.
inline std::shared_ptr<DisplayStreamer> streamTestPattern(std::uint16_t port, int width, int height, int frames) {
    DisplayEncoder::Settings settings;
    settings.width = width;
    settings.height = height;
    settings.fps = 30;
    settings.bitrate = 4'000'000;
    settings.acceleration = DisplayEncoder::Acceleration::softwareOnly;
    auto encoder = DisplayEncoder::create(settings);
    if (!encoder) return nullptr;
    auto streamer = DisplayStreamer::create("127.0.0.1", port);
    encoder->setOnAccessUnit([streamer](AccessUnit&& unit, bool key) { streamer->send(std::move(unit), key); });
    for (int i = 0; i < frames; ++i) encoder->encode(displayTestPattern(width, height, i), i == 0);
    encoder->invalidate();
    return streamer;
}

}  // namespace orbilane::testing
