#include "Platform/RgbToYuv.h"

namespace orbilane {

// Written so that the compiler vectorises the inner loops (this file is built with -O3).
void convertBgrxToYuv420(const std::uint8_t* source, int stride, YuvImage& out) {
    const int width = out.width;
    const int height = out.height;
    const int chromaWidth = width / 2;
    for (int y = 0; y < height; y += 2) {
        const std::uint8_t* row0 = source + static_cast<std::ptrdiff_t>(y) * stride;
        const std::uint8_t* row1 = row0 + stride;
        std::uint8_t* luma0 = out.y() + static_cast<std::ptrdiff_t>(y) * width;
        std::uint8_t* luma1 = luma0 + width;
        std::uint8_t* u = out.u() + static_cast<std::ptrdiff_t>(y / 2) * chromaWidth;
        std::uint8_t* v = out.v() + static_cast<std::ptrdiff_t>(y / 2) * chromaWidth;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* a = row0 + 4 * x;
            const std::uint8_t* b = row1 + 4 * x;
            luma0[x] = static_cast<std::uint8_t>(((66 * a[2] + 129 * a[1] + 25 * a[0] + 128) >> 8) + 16);
            luma1[x] = static_cast<std::uint8_t>(((66 * b[2] + 129 * b[1] + 25 * b[0] + 128) >> 8) + 16);
        }
        for (int x = 0; x < chromaWidth; ++x) {
            const std::uint8_t* a = row0 + 8 * x;
            const std::uint8_t* b = row1 + 8 * x;
            const int blue = a[0] + a[4] + b[0] + b[4];
            const int green = a[1] + a[5] + b[1] + b[5];
            const int red = a[2] + a[6] + b[2] + b[6];
            u[x] = static_cast<std::uint8_t>(((-38 * red - 74 * green + 112 * blue + 512) >> 10) + 128);
            v[x] = static_cast<std::uint8_t>(((112 * red - 94 * green - 18 * blue + 512) >> 10) + 128);
        }
    }
}

}  // namespace orbilane
