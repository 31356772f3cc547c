#include "RemoteDisplay/StreamFrameReader.h"

#include "RemoteDisplay/DisplayPacket.h"

#include <algorithm>
#include <array>

namespace orbilane {
namespace {

// Fills `buffer` completely; false when the stream ends or fails first.
bool readExactly(const StreamFrameReader::ReadFn& read, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::ptrdiff_t got = read(buffer + done, size - done);
        if (got < 1) return false;
        done += static_cast<std::size_t>(std::min<std::ptrdiff_t>(got, static_cast<std::ptrdiff_t>(size - done)));
    }
    return true;
}

}  // namespace

StreamFrameReader::End StreamFrameReader::run(const ReadFn& read, const FrameFn& onFrame, std::size_t growStep) {
    growStep = std::max<std::size_t>(growStep, 1);
    std::array<std::uint8_t, StreamFrame::headerSize> headerBytes{};
    for (;;) {
        if (!readExactly(read, headerBytes.data(), headerBytes.size())) return End::closed;
        const auto parsed = StreamFrame::parseHeader(headerBytes);
        if (!parsed.header) {
            return parsed.error == StreamFrame::HeaderError::badMagic ? End::framingLost : End::badLength;
        }
        const std::size_t length = parsed.header->length;
        AccessUnit body;
        // Grown as the bytes come, so that a promise of 32 MiB costs only what is sent.
        while (body.size() < length) {
            const std::size_t have = body.size();
            const std::size_t want = std::min(length - have, growStep);
            body.resize(have + want);
            if (!readExactly(read, body.data() + have, want)) return End::closed;
        }
        if (!onFrame(std::move(body), parsed.header->keyframe)) return End::stopped;
    }
}

}  // namespace orbilane
