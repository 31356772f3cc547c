#pragma once
// An exclusive flock on a lock file of our own: the file is opened without following a
// symlink, created 0600 when missing, and must be a regular file that `owner` owns, so that
// another local user can neither hold our lock nor point it at a file of theirs. The lock
// lasts until the object goes (closing the descriptor releases it).

#include "Platform/Result.h"

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orbilane {

struct FileLockError {
    enum class Kind {
        held,    // another holder has it (only when not waiting)
        failed,  // the lock could not be taken; `message` names why
    };
    Kind kind;
    std::string message;
};

// "Could not lock <path> (<step>): <reason>": a system call on the way to a lock failed.
std::string describeLockFailure(const std::filesystem::path& path, const char* step, int error);

class FileLock {
public:
    enum class Wait { no, yes };

    static Result<FileLock, FileLockError> acquire(const std::filesystem::path& path, Wait wait,
                                                   uid_t owner = ::geteuid());

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    const std::filesystem::path& path() const { return path_; }

private:
    FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace orbilane
