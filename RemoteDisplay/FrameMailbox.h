#pragma once
// A single-slot mailbox of decoded pictures between the decoder and the viewer that paints
// them: the decoder puts, the viewer takes. A put while the slot is still full ("busy")
// replaces the unread picture. Any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace orbilane {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row
    // 32-bit pixels, byte order B, G, R, 0xFF (QImage::Format_RGB32 on little-endian machines).
    std::vector<std::uint8_t> pixels;
    std::uint64_t sequence = 0;  // counts the decoder's pictures from 1
    std::chrono::steady_clock::time_point decodedAt;
};

class FrameMailbox {
public:
    // Puts a picture; true when it replaced one nobody had taken. Then calls the put handler,
    // outside the lock.
    bool put(DecodedPicture picture);
    std::optional<DecodedPicture> take();
    bool busy() const;
    // Hands back a taken picture's buffer for reuse by the next put.
    void recycle(DecodedPicture&& picture);
    // Takes the recycled buffer, if any (used by the decoder).
    std::vector<std::uint8_t> spareBuffer();
    void clear();
    // Called after each put, on the putting thread (the viewer wakes its painter from it).
    void setOnPut(std::function<void()> handler);

private:
    mutable std::mutex mutex_;
    std::optional<DecodedPicture> slot_;
    std::vector<std::uint8_t> spare_;
    std::function<void()> onPut_;
};

}  // namespace orbilane
