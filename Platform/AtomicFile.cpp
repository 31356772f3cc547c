#include "Platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbilane::AtomicFile {

namespace {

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

// Moves the finished temporary file into place without replacing what is there.
int linkNoReplace(const std::filesystem::path& temp, const std::filesystem::path& path) {
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // File systems without RENAME_NOREPLACE: a hard link fails the same way on EEXIST.
    if (link(temp.c_str(), path.c_str()) != 0) return errno;
    unlink(temp.c_str());
    return 0;
}

}  // namespace

void syncDirectory(const std::filesystem::path& dir) {
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int write(const std::filesystem::path& path, std::string_view data, unsigned mode, bool replaceExisting) {
    const auto dir = path.parent_path();
    std::string temp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp opens with O_CREAT|O_EXCL and mode 0600; the final mode is set before any data.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    if (fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) error = errno;
    if (error == 0) error = writeAll(fd, data);
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0) {
        if (replaceExisting) {
            if (rename(temp.c_str(), path.c_str()) != 0) error = errno;
        } else {
            error = linkNoReplace(temp, path);
        }
    }
    if (error != 0) {
        unlink(temp.c_str());
        return error;
    }
    syncDirectory(dir);
    return 0;
}

int read(const std::filesystem::path& path, std::string& out) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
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
        out.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return 0;
}

}  // namespace orbilane::AtomicFile
