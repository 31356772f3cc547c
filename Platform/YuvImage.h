#pragma once
// A picture in planar YUV 4:2:0 (I420): the Y plane, then U and V at half width and height,
// packed without padding. The screen grabber fills it; the video encoder reads it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orbilane {

struct YuvImage {
    int width = 0;   // even
    int height = 0;  // even
    std::vector<std::uint8_t> data;

    // Sizes the buffer for width × height (both rounded down to even), keeping its memory.
    void resize(int newWidth, int newHeight) {
        width = newWidth & ~1;
        height = newHeight & ~1;
        data.resize(byteCount(width, height));
    }
    static std::size_t byteCount(int width, int height) {
        const auto luma = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        return luma + luma / 2;
    }

    int lumaStride() const { return width; }
    int chromaStride() const { return width / 2; }
    std::uint8_t* y() { return data.data(); }
    std::uint8_t* u() { return data.data() + static_cast<std::size_t>(width) * height; }
    std::uint8_t* v() { return u() + static_cast<std::size_t>(width / 2) * (height / 2); }
    const std::uint8_t* y() const { return data.data(); }
    const std::uint8_t* u() const { return data.data() + static_cast<std::size_t>(width) * height; }
    const std::uint8_t* v() const { return u() + static_cast<std::size_t>(width / 2) * (height / 2); }
};

}  // namespace orbilane
