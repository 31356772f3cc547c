#pragma once
// Byte streams that carry payload data. Kept small on purpose: a payload is read in chunks
// until the stream reports its end or an error.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbilane {

class InputStream {
public:
    virtual ~InputStream() = default;

    virtual void open() = 0;
    virtual void close() = 0;
    // Copies up to `maxLength` bytes into `buffer`. Returns the count copied, 0 at the end of
    // the stream, or -1 on failure (streamError() then says why).
    virtual std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) = 0;
    // True while a read may still return bytes; false once the end is reached, on a closed
    // stream or after a failure.
    virtual bool hasBytesAvailable() const = 0;
    virtual std::optional<std::string> streamError() const = 0;
};

// Serves bytes held in memory.
class MemoryInputStream final : public InputStream {
public:
    explicit MemoryInputStream(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
    explicit MemoryInputStream(std::string_view data) : data_(data.begin(), data.end()) {}

    void open() override { open_ = true; }
    void close() override { open_ = false; }

    std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) override {
        if (!open_) {
            error_ = "stream is not open";
            return -1;
        }
        const std::size_t count = std::min(maxLength, data_.size() - position_);
        if (count > 0) std::memcpy(buffer, data_.data() + position_, count);
        position_ += count;
        return static_cast<std::ptrdiff_t>(count);
    }

    bool hasBytesAvailable() const override { return open_ && position_ < data_.size(); }
    std::optional<std::string> streamError() const override { return error_; }

private:
    std::vector<std::uint8_t> data_;
    std::size_t position_ = 0;
    bool open_ = false;
    std::optional<std::string> error_;
};

}  // namespace orbilane
