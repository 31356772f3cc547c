#include "Files/SftpWire.h"

namespace orbilane::SftpWire {

namespace {

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put64(std::string& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value >> 32));
    put32(out, static_cast<std::uint32_t>(value));
}

std::optional<std::uint32_t> take32(std::string_view& in) {
    if (in.size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(in[static_cast<std::size_t>(i)]);
    in.remove_prefix(4);
    return value;
}

}  // namespace

void appendWrite(std::string& packet, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                 std::string_view data) {
    packet.clear();
    const std::size_t body = 1 + 4 + 4 + handle.size() + 8 + 4 + data.size();
    packet.reserve(4 + body);
    put32(packet, static_cast<std::uint32_t>(body));
    packet.push_back(static_cast<char>(writeType));
    put32(packet, id);
    put32(packet, static_cast<std::uint32_t>(handle.size()));
    packet.append(handle);
    put64(packet, offset);
    put32(packet, static_cast<std::uint32_t>(data.size()));
    packet.append(data);
}

std::optional<Status> parseStatus(std::string_view payload) {
    if (payload.empty() || static_cast<std::uint8_t>(payload.front()) != statusType) return std::nullopt;
    payload.remove_prefix(1);
    Status status;
    auto id = take32(payload);
    auto code = take32(payload);
    if (!id || !code) return std::nullopt;
    status.id = *id;
    status.code = *code;
    if (auto length = take32(payload)) {
        if (*length > payload.size()) return std::nullopt;
        status.message.assign(payload.substr(0, *length));
    }
    return status;
}

}  // namespace orbilane::SftpWire
