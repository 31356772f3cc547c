#include "Platform/SingleInstanceLock.h"

#include "Platform/Paths.h"

#include <fmt/format.h>

#include <cerrno>
#include <sys/stat.h>

namespace orbilane {

namespace {

Unexpected<SingleInstanceLockError> failure(std::string message) {
    return unexpected(SingleInstanceLockError{SingleInstanceLockError::Kind::failed, std::move(message)});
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
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure(describeLockFailure(dir, "mkdir", errno));

    // lstat: a symlink in place of the directory is refused like a foreign directory.
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) return failure(describeLockFailure(dir, "lstat", errno));
    if (!S_ISDIR(info.st_mode)) return failure(fmt::format("Could not lock: {} is not a directory", dir.string()));
    if (info.st_uid != owner) {
        return failure(fmt::format("Could not lock: {} belongs to user {}, not {}", dir.string(), info.st_uid, owner));
    }
    if ((info.st_mode & 07777) != 0700) {
        return failure(fmt::format("Could not lock: {} has mode {:04o}, not 0700", dir.string(), info.st_mode & 07777));
    }

    auto lock = FileLock::acquire(dir / (std::string(hostDeviceId) + ".lock"), FileLock::Wait::no, owner);
    if (!lock) {
        if (lock.error().kind == FileLockError::Kind::held) {
            return unexpected(SingleInstanceLockError{SingleInstanceLockError::Kind::held, std::string(heldMessage)});
        }
        return failure(lock.error().message);
    }
    return SingleInstanceLock(std::move(lock).value());
}

}  // namespace orbilane
