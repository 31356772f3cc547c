#pragma once
// Pixels for a notification server's "image-data" hint: 8-bit RGBA rows.

#include <cstdint>
#include <string>

namespace orbilane {

struct NotificationImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t rowstride = 0;
    bool hasAlpha = true;
    std::int32_t bitsPerSample = 8;
    std::int32_t channels = 4;
    std::string data;
};

}  // namespace orbilane
