// A received line read as a device's cursor: the reader never throws, an image it gives came
// from at most 1 MiB of base64 and has the size that text decodes to, and the hot spot is finite.

#include "Core/Packets/DataPacket.h"
#include "FuzzSupport.h"
#include "Services/RemoteDisplay/RemoteDisplayService.h"

#include <cmath>
#include <string_view>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = DataPacket::fromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;
    const auto cursor = RemoteDisplayService::readCursor(*packet);
    FUZZ_CHECK(std::isfinite(cursor.hotX) && std::isfinite(cursor.hotY));
    if (!cursor.image) {
        FUZZ_CHECK(cursor.hotX == 0 && cursor.hotY == 0);
        return 0;
    }
    const auto& text = packet->body["cursorImage"].get_ref<const std::string&>();
    FUZZ_CHECK(text.size() <= RemoteDisplayService::maxCursorBase64);
    // Three bytes for every four digits, less one for each padding sign.
    const std::size_t padding = (text.size() >= 1 && text.back() == '=') + (text.size() >= 2 && text[text.size() - 2] == '=');
    FUZZ_CHECK(cursor.image->size() == text.size() / 4 * 3 - padding);
    return 0;
}
