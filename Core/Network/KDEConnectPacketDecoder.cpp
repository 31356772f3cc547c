#include "Core/Network/KDEConnectPacketDecoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orbilane {

namespace {

// Room the buffer keeps between lines; what a long line made it grow to beyond this goes back
// once the buffer holds little again.
constexpr std::size_t kKeptCapacity = 64 * 1024;

}  // namespace

KDEConnectPacketDecoder::KDEConnectPacketDecoder(LineHandler onLine, std::optional<std::size_t> maxLineLength)
    : onLine_(std::move(onLine)), maxLineLength_(maxLineLength) {}

KDEConnectPacketDecoder::Status KDEConnectPacketDecoder::feed(std::string_view bytes) {
    if (overflowed_) return Status::lineTooLong;
    // The line in progress is the only one buffered; when these bytes take it past the maximum
    // it ends here, before the buffer grows for them.
    const auto* newline = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    const std::size_t lineBytes = newline ? static_cast<std::size_t>(newline - bytes.data()) : bytes.size();
    if (maxLineLength_ && buffer_.size() - start_ + lineBytes > *maxLineLength_) {
        fail();
        return Status::lineTooLong;
    }
    makeRoom(bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    // Bytes without a line feed only lengthen the line: no need to search them again.
    if (!newline) scanned_ = buffer_.size();

    // Members are re-read on every round: the handler may take the unconsumed bytes.
    while (scanned_ < buffer_.size()) {
        const char* base = buffer_.data();
        const void* found = std::memchr(base + scanned_, '\n', buffer_.size() - scanned_);
        if (found == nullptr) {
            scanned_ = buffer_.size();
            break;
        }
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - base);
        const std::size_t lineStart = start_;
        if (maxLineLength_ && end - lineStart > *maxLineLength_) {
            fail();
            return Status::lineTooLong;
        }
        start_ = scanned_ = end + 1;
        onLine_(std::string_view(base + lineStart, end - lineStart));
    }

    if (maxLineLength_ && buffer_.size() - start_ > *maxLineLength_) {
        fail();
        return Status::lineTooLong;
    }
    compact();
    return Status::ok;
}

void KDEConnectPacketDecoder::makeRoom(std::size_t incoming) {
    if (buffer_.size() + incoming <= buffer_.capacity()) return;
    // Bytes already passed on go first, so a long line is never copied along with them.
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        scanned_ -= start_;
        start_ = 0;
    }
    const std::size_t needed = buffer_.size() + incoming;
    if (needed <= buffer_.capacity()) return;
    // Doubling keeps appends cheap; the longest line the bound lets through (and the bytes that
    // came with its end) is as far as it goes, where plain doubling would take twice that.
    std::size_t room = std::max(needed, buffer_.capacity() * 2);
    if (maxLineLength_) room = std::min(room, std::max(needed, *maxLineLength_ + 1 + kRoomPastLongestLine));
    buffer_.reserve(room);
}

void KDEConnectPacketDecoder::finish() {
    buffer_.clear();
    start_ = scanned_ = 0;
}

std::string KDEConnectPacketDecoder::takeUnconsumedBytes() {
    std::string rest(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
    buffer_.clear();
    start_ = scanned_ = 0;
    return rest;
}

void KDEConnectPacketDecoder::compact() {
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = scanned_ = 0;
    } else if (start_ > buffer_.size() / 2) {
        // The kept part is smaller than what was consumed since the last erase, so each byte
        // is moved at most once on average.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        scanned_ -= start_;
        start_ = 0;
    }
    if (buffer_.capacity() > kKeptCapacity && buffer_.size() < buffer_.capacity() / 4) buffer_.shrink_to_fit();
}

void KDEConnectPacketDecoder::fail() {
    overflowed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = scanned_ = 0;
}

}  // namespace orbilane
