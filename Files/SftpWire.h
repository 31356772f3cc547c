#pragma once
// The two SFTP messages we put on the wire ourselves: write requests, sent many at a time, and
// the status replies that answer them. libssh 0.10 waits for each write's reply before it sends
// the next, which caps an upload at one block per round trip.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbilane::SftpWire {

inline constexpr std::uint8_t writeType = 6;
inline constexpr std::uint8_t statusType = 101;
// Larger replies are not status replies of a server we can trust.
inline constexpr std::size_t maxReplySize = 64 * 1024;

// One whole write packet, its length field included, into `packet` (its old contents replaced).
void appendWrite(std::string& packet, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                 std::string_view data);

struct Status {
    std::uint32_t id = 0;
    std::uint32_t code = 0;
    std::string message;
};

// The status reply in `payload` (a packet without its length field); none when it is anything
// else or cut short. The message is optional: old servers leave it out.
std::optional<Status> parseStatus(std::string_view payload);

}  // namespace orbilane::SftpWire
