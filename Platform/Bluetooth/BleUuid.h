#pragma once
// 128-bit UUIDs: GATT services and characteristics, and the identifiers under which the radio
// layer names remote devices. Written in the standard upper-case 8-4-4-4-12 form.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orbilane {

class BleUuid {
public:
    BleUuid() = default;
    explicit BleUuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // "6C8F1E40-1B6B-4A7A-9F3A-2B1C9D4E5F60" in either case; nothing for anything else.
    static std::optional<BleUuid> fromString(std::string_view text);
    // A random (version 4) UUID.
    static BleUuid random();
    // A stable UUID derived from a name (SHA-256, version 5 layout), for identifiers the
    // platform gives as other text (Bluetooth addresses).
    static BleUuid nameBased(std::string_view name);

    std::string toString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend auto operator<=>(const BleUuid&, const BleUuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace orbilane

template <>
struct std::hash<orbilane::BleUuid> {
    std::size_t operator()(const orbilane::BleUuid& uuid) const noexcept {
        std::size_t h = 0;
        for (auto byte : uuid.bytes()) h = h * 131 + byte;
        return h;
    }
};
