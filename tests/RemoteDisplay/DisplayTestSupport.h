#pragma once
// Pictures for the display stream's tests: a pattern of 16-pixel blocks whose brightness
// depends on the frame number, our encoder's stream of it, and a check that a decoded picture
// shows it.

#include "Platform/YuvImage.h"
#include "RemoteDisplay/DisplayEncoder.h"
#include "RemoteDisplay/DisplayFrameSink.h"
#include "RemoteDisplay/DisplayPacket.h"
#include "RemoteDisplay/FrameMailbox.h"

#include <cstdlib>
#include <functional>
#include <string>

namespace orbilane::testing {

inline int displayPatternLuma(int blockX, int blockY, int frame) {
    return 16 + (blockX * 37 + blockY * 91 + frame * 53) % 220;
}

// Grey blocks (chroma 128) of the pattern's brightness.
inline YuvImage displayTestPattern(int width, int height, int frame) {
    YuvImage image;
    image.resize(width, height);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            image.y()[y * image.width + x] = static_cast<std::uint8_t>(displayPatternLuma(x / 16, y / 16, frame));
    std::fill(image.u(), image.data.data() + image.data.size(), std::uint8_t{128});
    return image;
}

// Encodes `frames` pictures of the pattern (the first a keyframe) with our software encoder and
// hands each access unit to `sink`. `beforeFrame` runs before each picture and ends the stream
// early by returning false. False when no software encoder opens.
inline bool encodeTestPattern(DisplayFrameSink& sink, int width, int height, int frames,
                              const std::function<bool()>& beforeFrame = {}) {
    DisplayEncoder::Settings settings;
    settings.width = width;
    settings.height = height;
    settings.fps = 30;
    settings.bitrate = 4'000'000;
    settings.acceleration = DisplayEncoder::Acceleration::softwareOnly;
    auto encoder = DisplayEncoder::create(settings);
    if (!encoder) return false;
    encoder->setOnAccessUnit([&sink](AccessUnit&& unit, bool key) { sink.send(std::move(unit), key); });
    for (int i = 0; i < frames; ++i) {
        if (beforeFrame && !beforeFrame()) break;
        encoder->encode(displayTestPattern(width, height, i), i == 0);
    }
    encoder->invalidate();
    return true;
}

// The limited-range luma of a decoded pixel (BT.601, as the decoder's conversion used).
inline int decodedLuma(const DecodedPicture& picture, int x, int y) {
    const std::uint8_t* p = picture.pixels.data() + y * picture.stride + x * 4;
    const double b = p[0], g = p[1], r = p[2];
    return static_cast<int>(16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0 + 0.5);
}

// Empty when the centre of every whole block is within `tolerance` of the pattern of `frame`,
// else what differed first.
inline std::string displayPatternMismatch(const DecodedPicture& picture, int frame, int tolerance = 10) {
    for (int by = 0; by * 16 + 8 < picture.height; ++by) {
        for (int bx = 0; bx * 16 + 8 < picture.width; ++bx) {
            const int got = decodedLuma(picture, bx * 16 + 8, by * 16 + 8);
            const int want = displayPatternLuma(bx, by, frame);
            if (std::abs(got - want) > tolerance) {
                return "block " + std::to_string(bx) + "," + std::to_string(by) + ": luma " + std::to_string(got) +
                       " instead of " + std::to_string(want);
            }
        }
    }
    return {};
}

// Datagrams a reader must refuse, made from a good one: too short and another magic (not even
// counted), fragment count 0 and fragment index equal to the count (counted, then ignored).
struct RefusedDatagrams {
    DisplayPacket::Datagram tooShort, otherMagic, countZero, indexAtCount;
};

inline RefusedDatagrams refusedDatagrams(const DisplayPacket::Datagram& good) {
    RefusedDatagrams d{DisplayPacket::Datagram(good.begin(), good.begin() + 15), good, good, good};
    d.otherMagic[3] = 'X';
    d.countZero[10] = d.countZero[11] = 0;
    d.indexAtCount[8] = d.indexAtCount[10];
    d.indexAtCount[9] = d.indexAtCount[11];
    return d;
}

}  // namespace orbilane::testing
