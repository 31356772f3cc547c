#include "RemoteDisplay/DisplayPacket.h"

#include <algorithm>

namespace orbilane {
namespace {

void putBigEndian32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

void putBigEndian16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

std::uint32_t readBigEndian32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

std::uint16_t readBigEndian16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

}  // namespace

std::size_t DisplayPacket::fragmentCount(std::size_t size) {
    return size == 0 ? 1 : (size + maxPayload - 1) / maxPayload;
}

std::vector<DisplayPacket::Datagram> DisplayPacket::fragments(std::uint32_t frameIndex,
                                                              std::span<const std::uint8_t> accessUnit,
                                                              bool isKeyframe) {
    std::vector<Datagram> out;
    const std::size_t n = accessUnit.size();
    if (n > maxAccessUnitSize) return out;
    const std::size_t count = fragmentCount(n);
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * maxPayload;
        const std::size_t end = std::min(n, begin + maxPayload);
        Datagram datagram(headerSize + (end - begin));
        std::uint8_t* p = datagram.data();
        std::copy(magic.begin(), magic.end(), p);
        putBigEndian32(p + 4, frameIndex);
        putBigEndian16(p + 8, static_cast<std::uint16_t>(i));
        putBigEndian16(p + 10, static_cast<std::uint16_t>(count));
        p[12] = isKeyframe ? 1 : 0;
        p[13] = p[14] = p[15] = 0;
        if (end > begin) std::copy(accessUnit.begin() + begin, accessUnit.begin() + end, p + headerSize);
        out.push_back(std::move(datagram));
    }
    return out;
}

bool DisplayPacket::hasMagic(std::span<const std::uint8_t> datagram) {
    return datagram.size() >= headerSize && std::equal(magic.begin(), magic.end(), datagram.begin());
}

std::optional<DisplayPacket::Header> DisplayPacket::parseHeader(std::span<const std::uint8_t> datagram) {
    if (!hasMagic(datagram)) return std::nullopt;
    Header header;
    header.frameIndex = readBigEndian32(datagram.data() + 4);
    header.fragmentIndex = readBigEndian16(datagram.data() + 8);
    header.fragmentCount = readBigEndian16(datagram.data() + 10);
    header.keyframe = (datagram[12] & 1) != 0;
    if (header.fragmentCount == 0 || header.fragmentIndex >= header.fragmentCount) return std::nullopt;
    return header;
}

std::optional<std::vector<std::uint8_t>> StreamFrame::encode(std::span<const std::uint8_t> accessUnit,
                                                             bool isKeyframe) {
    const std::size_t n = accessUnit.size();
    if (n == 0 || n > maxLength) return std::nullopt;
    std::vector<std::uint8_t> frame(headerSize + n);
    std::uint8_t* p = frame.data();
    std::copy(magic.begin(), magic.end(), p);
    putBigEndian32(p + 4, static_cast<std::uint32_t>(n));
    p[8] = isKeyframe ? 1 : 0;
    p[9] = p[10] = p[11] = 0;
    std::copy(accessUnit.begin(), accessUnit.end(), p + headerSize);
    return frame;
}

StreamFrame::HeaderResult StreamFrame::parseHeader(std::span<const std::uint8_t, headerSize> bytes) {
    HeaderResult result;
    if (!std::equal(magic.begin(), magic.end(), bytes.begin())) {
        result.error = HeaderError::badMagic;
        return result;
    }
    const std::uint32_t length = readBigEndian32(bytes.data() + 4);
    if (length == 0 || length > maxLength) {
        result.error = HeaderError::badLength;
        return result;
    }
    result.header = Header{length, (bytes[8] & 1) != 0};
    return result;
}

}  // namespace orbilane
