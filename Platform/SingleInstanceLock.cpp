#include "Platform/SingleInstanceLock.h"

#include "Platform/Paths.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbilane {

namespace {

Unexpected<SingleInstanceLockError> failure(std::string message) {
    return unexpected(SingleInstanceLockError{SingleInstanceLockError::Kind::failed, std::move(message)});
}

std::string describe(const std::filesystem::path& path, const char* step, int error) {
    return fmt::format("Could not lock {} ({}): {}", path.string(), step, std::strerror(error));
}

}  // namespace

Result<SingleInstanceLock, SingleInstanceLockError> SingleInstanceLock::acquire(std::string_view hostDeviceId) {
    return acquire(Paths::runtimeDirectory(), hostDeviceId);
}

Result<SingleInstanceLock, SingleInstanceLockError> SingleInstanceLock::acquire(
    const std::optional<std::filesystem::path>& directory, std::string_view hostDeviceId, uid_t owner) {
    if (!directory) return failure("Could not lock: XDG_RUNTIME_DIR is not set to an absolute path");
    if (hostDeviceId.empty() || hostDeviceId == "." || hostDeviceId == ".." ||
        hostDeviceId.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return failure(fmt::format("Could not lock: \"{}\" cannot name a lock file", hostDeviceId));
    }
    const auto& dir = *directory;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure(describe(dir, "mkdir", errno));

    // lstat: a symlink in place of the directory is refused like a foreign directory.
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) return failure(describe(dir, "lstat", errno));
    if (!S_ISDIR(info.st_mode)) return failure(fmt::format("Could not lock: {} is not a directory", dir.string()));
    if (info.st_uid != owner) {
        return failure(fmt::format("Could not lock: {} belongs to user {}, not {}", dir.string(), info.st_uid, owner));
    }
    if ((info.st_mode & 07777) != 0700) {
        return failure(fmt::format("Could not lock: {} has mode {:04o}, not 0700", dir.string(), info.st_mode & 07777));
    }

    const auto path = dir / (std::string(hostDeviceId) + ".lock");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return failure(describe(path, "open", errno));
    SingleInstanceLock lock(fd, path);
    if (fstat(fd, &info) != 0) return failure(describe(path, "fstat", errno));
    if (!S_ISREG(info.st_mode)) return failure(fmt::format("Could not lock: {} is not a regular file", path.string()));
    if (info.st_uid != owner) {
        return failure(fmt::format("Could not lock: {} belongs to user {}, not {}", path.string(), info.st_uid, owner));
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return unexpected(SingleInstanceLockError{SingleInstanceLockError::Kind::held, std::string(heldMessage)});
        }
        return failure(describe(path, "flock", errno));
    }
    return lock;
}

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace orbilane
