#pragma once
// Reads "ODSU" stream frames off a byte stream: exactly 12 header bytes, then exactly `length`
// bytes, frame after frame. A bad magic or length, or the stream ending inside a frame, ends
// the reading; the reader never tries to find its place again.

#include "RemoteDisplay/DisplayFrameSink.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace orbilane {

class StreamFrameReader {
public:
    // Reads up to `size` bytes into `buffer`: how many were read, 0 at the end of the stream,
    // negative on an error. May block.
    using ReadFn = std::function<std::ptrdiff_t(std::uint8_t* buffer, std::size_t size)>;
    // One whole frame; false stops the reading.
    using FrameFn = std::function<bool(AccessUnit&& accessUnit, bool isKeyframe)>;

    enum class End {
        closed,       // end of stream or a read error, between or inside frames
        framingLost,  // a header without the magic
        badLength,    // a length of 0 or over StreamFrame::maxLength
        stopped,      // the frame handler asked to stop
    };

    // Reads frames until the stream ends. The body of a frame grows as its bytes arrive (by at
    // most `growStep` at a time), so a header that promises more than is sent costs only what
    // was sent.
    static End run(const ReadFn& read, const FrameFn& onFrame, std::size_t growStep = 1 << 20);
};

}  // namespace orbilane
