#include "Platform/FileLock.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>

namespace orbilane {

namespace {

Unexpected<FileLockError> failure(std::string message) {
    return unexpected(FileLockError{FileLockError::Kind::failed, std::move(message)});
}

}  // namespace

std::string describeLockFailure(const std::filesystem::path& path, const char* step, int error) {
    return fmt::format("Could not lock {} ({}): {}", path.string(), step, std::strerror(error));
}

Result<FileLock, FileLockError> FileLock::acquire(const std::filesystem::path& path, Wait wait, uid_t owner) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return failure(describeLockFailure(path, "open", errno));
    FileLock lock(fd, path);
    struct stat info {};
    if (fstat(fd, &info) != 0) return failure(describeLockFailure(path, "fstat", errno));
    if (!S_ISREG(info.st_mode)) return failure(fmt::format("Could not lock: {} is not a regular file", path.string()));
    if (info.st_uid != owner) {
        return failure(fmt::format("Could not lock: {} belongs to user {}, not {}", path.string(), info.st_uid, owner));
    }
    const int operation = wait == Wait::yes ? LOCK_EX : LOCK_EX | LOCK_NB;
    while (flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK && wait == Wait::no) {
            return unexpected(FileLockError{FileLockError::Kind::held, path.string() + " is locked by another holder"});
        }
        return failure(describeLockFailure(path, "flock", errno));
    }
    return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace orbilane
