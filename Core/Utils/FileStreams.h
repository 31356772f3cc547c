#pragma once
// Payload streams over files: what is sent is read from a file, what is received is written
// into one. Plain blocking reads and writes; the payload tasks call them between socket events.

#include "Core/Utils/Streams.h"

#include <filesystem>

namespace orbilane {

class FileInputStream final : public InputStream {
public:
    explicit FileInputStream(std::filesystem::path path) : path_(std::move(path)) {}
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    // A failure to open shows as an error on the first read.
    void open() override;
    void close() override;
    std::ptrdiff_t read(std::uint8_t* buffer, std::size_t maxLength) override;
    bool hasBytesAvailable() const override { return fd_ >= 0 && !atEnd_ && !error_; }
    std::optional<std::string> streamError() const override { return error_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool atEnd_ = false;
    std::optional<std::string> error_;
};

// Creates the file, or truncates it, on open().
class FileOutputStream final : public OutputStream {
public:
    explicit FileOutputStream(std::filesystem::path path) : path_(std::move(path)) {}
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    void open() override;
    void close() override;
    std::ptrdiff_t write(const std::uint8_t* data, std::size_t length) override;
    bool hasSpaceAvailable() const override { return fd_ >= 0 && !error_; }
    std::optional<std::string> streamError() const override { return error_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::optional<std::string> error_;
};

}  // namespace orbilane
