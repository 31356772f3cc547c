#pragma once
// The "ODSP" datagram format: one access unit cut into numbered fragments of at most 1200
// payload bytes, each behind a 16-byte header (magic, frame index, fragment index, fragment
// count, flags, three reserved bytes; big-endian).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orbilane {

struct DisplayPacket {
    static constexpr std::array<std::uint8_t, 4> magic{'O', 'D', 'S', 'P'};
    static constexpr std::size_t headerSize = 16;
    static constexpr std::size_t maxPayload = 1200;
    static constexpr std::size_t maxDatagramSize = headerSize + maxPayload;
    // The 16-bit fragment count bounds one access unit to this many bytes.
    static constexpr std::size_t maxFragments = 65535;
    static constexpr std::size_t maxAccessUnitSize = maxFragments * maxPayload;

    using Datagram = std::vector<std::uint8_t>;

    // How many fragments a unit of `size` bytes needs (1 for an empty unit).
    static std::size_t fragmentCount(std::size_t size);

    // The datagrams of one access unit in fragment order. Empty when the unit is larger than
    // the format can carry (over maxAccessUnitSize); the caller drops it.
    static std::vector<Datagram> fragments(std::uint32_t frameIndex, std::span<const std::uint8_t> accessUnit,
                                           bool isKeyframe);

    // A datagram's header as a reader sees it.
    struct Header {
        std::uint32_t frameIndex = 0;
        std::uint16_t fragmentIndex = 0;
        std::uint16_t fragmentCount = 0;
        bool keyframe = false;
    };
    // True when the datagram has at least 16 bytes and begins with the magic.
    static bool hasMagic(std::span<const std::uint8_t> datagram);
    // The header of a datagram with the magic; nothing unless the fragment count is at least 1
    // and the fragment index lies below it. Reserved bytes are not checked.
    static std::optional<Header> parseHeader(std::span<const std::uint8_t> datagram);
};

// The "ODSU" stream frame: a 12-byte header (magic, length, flags, three reserved bytes;
// big-endian), then the access unit. Frames follow one another on a byte stream.
struct StreamFrame {
    static constexpr std::array<std::uint8_t, 4> magic{'O', 'D', 'S', 'U'};
    static constexpr std::size_t headerSize = 12;
    // What a reader accepts; a writer refuses larger units.
    static constexpr std::size_t maxLength = 0x2000000;

    // The whole frame in one buffer of n + 12 bytes; nothing when the unit is empty or over
    // maxLength (a reader would end the stream on it).
    static std::optional<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> accessUnit, bool isKeyframe);

    enum class HeaderError { badMagic, badLength };
    struct Header {
        std::uint32_t length = 0;
        bool keyframe = false;
    };
    struct HeaderResult {
        std::optional<Header> header;
        HeaderError error = HeaderError::badMagic;  // meaningful only without a header
    };
    static HeaderResult parseHeader(std::span<const std::uint8_t, headerSize> bytes);
};

}  // namespace orbilane
