#include "Platform/AtomicFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbilane::AtomicFile {

namespace {

constexpr std::string_view temporaryMarker = ".tmp-";

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ".<name>.tmp-": every temporary of writes to <name> starts so.
std::string temporaryPrefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + std::string(temporaryMarker);
}

struct Temporary {
    int fd = -1;
    std::string name;
};

// Creates a fresh temporary next to `path` and locks it. The lock lasts until the file is in
// place or removed, and tells removeStaleTemporaries() that a writer still lives.
int createTemporary(const std::filesystem::path& path, Temporary& temporary) {
    const auto pattern = (path.parent_path() / (temporaryPrefix(path) + "XXXXXX")).string();
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = pattern;
        // mkostemp opens with O_CREAT|O_EXCL and mode 0600; the final mode is set before any data.
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return errno;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                // No locks on this file system: nothing can tell a live writer from a dead
                // one there, so nothing is cleaned there either.
                temporary = {fd, std::move(name)};
                return 0;
            }
            ::close(fd);  // a cleaner holds it and removes it
            continue;
        }
        // A cleaner that locked and removed the fresh file before us leaves the name gone or
        // taken by another file.
        struct stat mine {};
        struct stat named {};
        if (fstat(fd, &mine) == 0 && ::stat(name.c_str(), &named) == 0 && sameFile(mine, named)) {
            temporary = {fd, std::move(name)};
            return 0;
        }
        ::close(fd);
    }
    return EAGAIN;
}

int copyFile(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
    struct stat info {};
    if (::stat(from.c_str(), &info) != 0) return errno;
    std::string content;
    if (const int error = read(from, content, static_cast<std::size_t>(info.st_size)); error != 0) return error;
    return write(to, content, mode);
}

// Puts what `path` holds now in place as `previous`, through a name the cleaner recognises.
void keepPrevious(const std::filesystem::path& path, const std::string& temporaryName, unsigned mode,
                  const std::filesystem::path& previous) {
    const std::string staging = temporaryName + ".previous";
    if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, staging.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        if (::rename(staging.c_str(), previous.c_str()) != 0) ::unlink(staging.c_str());
        return;
    }
    // Nothing there yet, or no hard links on this file system: then a copy.
    if (errno != ENOENT) (void)copyFile(path, previous, mode);
}

int writeFile(const std::filesystem::path& path, std::string_view data, unsigned mode, bool replaceExisting,
              const std::filesystem::path* previous) {
    Temporary temporary;
    if (const int error = createTemporary(path, temporary); error != 0) return error;
    int error = 0;
    if (fchmod(temporary.fd, static_cast<mode_t>(mode & 07777)) != 0) error = errno;
    if (error == 0) error = writeAll(temporary.fd, data);
    if (error == 0 && fsync(temporary.fd) != 0) error = errno;
    if (error == 0) {
        if (replaceExisting) {
            if (previous) keepPrevious(path, temporary.name, mode, *previous);
            if (::rename(temporary.name.c_str(), path.c_str()) != 0) error = errno;
        } else {
            error = renameNoReplace(temporary.name, path);
        }
    }
    if (error != 0) ::unlink(temporary.name.c_str());
    // Closed only now: the lock covers the whole write.
    if (::close(temporary.fd) != 0 && error == 0) error = errno;
    if (error == 0) syncDirectory(path.parent_path());
    return error;
}

// Removes the temporaries in `directory` whose names start with `prefix` (any temporary when
// it is empty) and that no live writer holds.
std::size_t removeStale(const std::filesystem::path& directory, const std::string& prefix) {
    DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) return 0;
    const int dirFd = dirfd(dir);
    std::size_t removed = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        const bool wanted = prefix.empty()
                                ? name.size() > 1 && name.front() == '.' && name.find(temporaryMarker) != name.npos
                                : name.substr(0, prefix.size()) == prefix;
        if (!wanted) continue;
        const int fd = openat(dirFd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        struct stat held {};
        struct stat named {};
        // Locked: a writer still works on it. Renamed or replaced meanwhile: not ours to take.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named) &&
            unlinkat(dirFd, entry->d_name, 0) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    closedir(dir);
    if (removed > 0) syncDirectory(directory);
    return removed;
}

}  // namespace

void syncDirectory(const std::filesystem::path& dir) {
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // File systems without RENAME_NOREPLACE: a hard link fails the same way on EEXIST.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

int write(const std::filesystem::path& path, std::string_view data, unsigned mode, bool replaceExisting) {
    return writeFile(path, data, mode, replaceExisting, nullptr);
}

int writeKeepingPrevious(const std::filesystem::path& path, std::string_view data, unsigned mode,
                         const std::filesystem::path& previous) {
    return writeFile(path, data, mode, true, &previous);
}

int read(const std::filesystem::path& path, std::string& out, std::size_t maxSize) {
    out.clear();
    // Looked at before it is opened: opening a device can have effects of its own.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno;
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) return notRegularFile;
    if (static_cast<std::uintmax_t>(info.st_size) > maxSize) return EFBIG;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    // Another file may have taken the name in between.
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return notRegularFile;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            close(fd);
            return error;
        }
        if (got == 0) break;
        if (out.size() + static_cast<std::size_t>(got) > maxSize) {
            out.clear();
            close(fd);
            return EFBIG;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return 0;
}

std::string describeError(int error) {
    if (error == notRegularFile) return "not a regular file";
    if (error == EFBIG) return "larger than any file of ours";
    return std::strerror(error);
}

std::size_t removeStaleTemporaries(const std::filesystem::path& path) {
    return removeStale(path.parent_path(), temporaryPrefix(path));
}

std::size_t removeStaleTemporariesIn(const std::filesystem::path& directory) {
    return removeStale(directory, {});
}

std::optional<Stamp> stamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return Stamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

}  // namespace orbilane::AtomicFile
