#pragma once
// Framing stages of a link: the decoder cuts the incoming byte stream into lines at each 0x0A,
// the encoder writes outgoing bytes as they are.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

class KDEConnectPacketDecoder {
public:
    // Receives each line without its 0x0A (a carriage return before it stays). The view is valid
    // only until the handler returns; the handler must not feed or destroy the decoder.
    using LineHandler = std::function<void(std::string_view line)>;

    enum class Status {
        ok,
        // A line grew beyond the maximum length. The decoder has dropped its bytes and ignores
        // all further input; the link should close.
        lineTooLong,
    };

    // Room the buffer may have past the longest line allowed: for the bytes after that line's
    // end that came with it (a read of the socket, or what one read decrypts to).
    static constexpr std::size_t kRoomPastLongestLine = 64 * 1024;

    // Without a maximum, bytes that never form a line stay buffered without bound.
    explicit KDEConnectPacketDecoder(LineHandler onLine, std::optional<std::size_t> maxLineLength = std::nullopt);

    // Buffers the bytes and passes on every line they complete, oldest first.
    Status feed(std::string_view bytes);

    // End of the stream: every complete line has already been passed on, so this only discards
    // the bytes after the last 0x0A.
    void finish();

    // Hands over the bytes not yet passed on and empties the buffer, for a stage that takes over
    // the stream (a TLS upgrade after the identity line, for example).
    std::string takeUnconsumedBytes();

    // A link may allow longer lines once the peer is authenticated. Takes effect from the next
    // feed, which also checks the partial line already buffered against the new maximum.
    void setMaxLineLength(std::optional<std::size_t> maxLineLength) { maxLineLength_ = maxLineLength; }
    std::optional<std::size_t> maxLineLength() const { return maxLineLength_; }

    std::size_t bufferedByteCount() const { return buffer_.size() - start_; }
    // The room the buffer holds, used or not.
    std::size_t bufferCapacity() const { return buffer_.capacity(); }
    bool overflowed() const { return overflowed_; }

private:
    // Grows the buffer for `incoming` more bytes: by doubling, but never past the longest line
    // allowed (plus the bytes that complete it).
    void makeRoom(std::size_t incoming);
    void compact();
    void fail();

    LineHandler onLine_;
    std::optional<std::size_t> maxLineLength_;
    // Not a string: a string's reserve rounds up to twice its room, past the room asked for.
    std::vector<char> buffer_;
    // Bytes before `start_` were already passed on; they are erased in bulk by compact().
    std::size_t start_ = 0;
    // The search for the next 0x0A resumes here, so a long partial line is scanned only once.
    std::size_t scanned_ = 0;
    bool overflowed_ = false;
};

// Writes each outgoing message to the outgoing buffer unchanged; lines already end in 0x0A.
class RawDataEncoder {
public:
    void encode(std::string_view message, std::string& outgoing) const { outgoing.append(message); }
};

}  // namespace orbilane
