#pragma once
// Keeps one copy of the main program per user and host id: an exclusive flock on
// <runtime dir>/<hostDeviceId>.lock, held until the process exits. The runtime directory must
// be ours alone (owned by us, mode 0700) and the lock file a regular file reached without a
// symlink, so another local user can neither hold our lock nor make us run without one.

#include "Platform/FileLock.h"
#include "Platform/Result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace orbilane {

struct SingleInstanceLockError {
    enum class Kind {
        held,    // another instance holds the lock
        failed,  // the lock could not be taken; `message` names why
    };
    Kind kind;
    std::string message;
};

class SingleInstanceLock {
public:
    static constexpr std::string_view heldMessage = "Another instance of the app is already running!";

    // Takes the lock in `directory` (created 0700 when missing, its parent must exist), checking
    // that it belongs to `owner`. Without a directory (no runtime directory) it fails.
    static Result<SingleInstanceLock, SingleInstanceLockError> acquire(
        const std::optional<std::filesystem::path>& directory, std::string_view hostDeviceId,
        uid_t owner = ::geteuid());
    // The same in the program's runtime directory.
    static Result<SingleInstanceLock, SingleInstanceLockError> acquire(std::string_view hostDeviceId);

    const std::filesystem::path& path() const { return lock_.path(); }

private:
    explicit SingleInstanceLock(FileLock lock) : lock_(std::move(lock)) {}

    FileLock lock_;
};

}  // namespace orbilane
