#include "Core/Utils/FileStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orbilane {

namespace {

std::string errnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

FileInputStream::~FileInputStream() { close(); }

void FileInputStream::open() {
    if (fd_ >= 0) return;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) error_ = errnoText("open", errno);
}

void FileInputStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::ptrdiff_t FileInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
    if (error_) return -1;
    if (fd_ < 0) {
        error_ = "stream is not open";
        return -1;
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, maxLength);
        if (n >= 0) {
            if (n == 0 && maxLength > 0) atEnd_ = true;
            return n;
        }
        if (errno == EINTR) continue;
        error_ = errnoText("read", errno);
        return -1;
    }
}

FileOutputStream::~FileOutputStream() { close(); }

void FileOutputStream::open() {
    if (fd_ >= 0) return;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) error_ = errnoText("open", errno);
}

void FileOutputStream::close() {
    if (fd_ < 0) return;
    if (::close(fd_) != 0 && !error_) error_ = errnoText("close", errno);
    fd_ = -1;
}

std::ptrdiff_t FileOutputStream::write(const std::uint8_t* data, std::size_t length) {
    if (error_) return -1;
    if (fd_ < 0) {
        error_ = "stream is not open";
        return -1;
    }
    for (;;) {
        const ssize_t n = ::write(fd_, data, length);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        error_ = errnoText("write", errno);
        return -1;
    }
}

}  // namespace orbilane
