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

// Where payload bytes go. Like InputStream, driven from one thread at a time.
class OutputStream {
public:
    virtual ~OutputStream() = default;

    virtual void open() = 0;
    virtual void close() = 0;
    // Takes up to `length` bytes from `data`. Returns the count taken (fewer than `length` is
    // a short write, not an error), 0 when it could take none, or -1 on failure (streamError()
    // then says why).
    virtual std::ptrdiff_t write(const std::uint8_t* data, std::size_t length) = 0;
    // True while a write may still take bytes; false on a closed or full stream or after a
    // failure.
    virtual bool hasSpaceAvailable() const = 0;
    virtual std::optional<std::string> streamError() const = 0;
};

// Collects bytes in memory, up to an optional capacity past which it reports no space.
class MemoryOutputStream final : public OutputStream {
public:
    MemoryOutputStream() = default;
    explicit MemoryOutputStream(std::size_t capacity) : capacity_(capacity) {}

    void open() override {
        open_ = true;
        opened_ = true;
    }
    void close() override {
        open_ = false;
        closed_ = true;
    }

    std::ptrdiff_t write(const std::uint8_t* data, std::size_t length) override {
        if (!open_) {
            error_ = "stream is not open";
            return -1;
        }
        const std::size_t count = capacity_ ? std::min(length, *capacity_ - data_.size()) : length;
        data_.insert(data_.end(), data, data + count);
        return static_cast<std::ptrdiff_t>(count);
    }

    bool hasSpaceAvailable() const override { return open_ && (!capacity_ || data_.size() < *capacity_); }
    std::optional<std::string> streamError() const override { return error_; }

    const std::vector<std::uint8_t>& data() const { return data_; }
    bool wasOpened() const { return opened_; }
    bool wasClosed() const { return closed_; }

private:
    std::vector<std::uint8_t> data_;
    std::optional<std::size_t> capacity_;
    bool open_ = false;
    bool opened_ = false;
    bool closed_ = false;
    std::optional<std::string> error_;
};

// Takes every byte and keeps only their count: for consumers that want to know a payload's
// length, and for measuring transfers.
class DiscardingOutputStream final : public OutputStream {
public:
    void open() override { open_ = true; }
    void close() override { open_ = false; }
    std::ptrdiff_t write(const std::uint8_t*, std::size_t length) override {
        if (!open_) return -1;
        count_ += length;
        return static_cast<std::ptrdiff_t>(length);
    }
    bool hasSpaceAvailable() const override { return open_; }
    std::optional<std::string> streamError() const override {
        if (open_) return std::nullopt;
        return std::string("stream is not open");
    }

    std::uint64_t count() const { return count_; }

private:
    bool open_ = false;
    std::uint64_t count_ = 0;
};

}  // namespace orbilane
