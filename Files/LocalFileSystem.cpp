#include "Files/LocalFileSystem.h"

#include "Platform/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace orbilane {

namespace fs = std::filesystem;

namespace {

FileError posixError(int error, const fs::path& path) { return FileError::posix(error, Url::fromFilePath(path)); }

// Closes a descriptor when it goes.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

Result<void, FileError> copyFileContents(const fs::path& source, const fs::path& destination, mode_t mode) {
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.fd < 0) return unexpected(posixError(errno, source));
    // O_EXCL: an item of that name, of any kind, is never replaced.
    Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
    if (out.fd < 0) return unexpected(posixError(errno, destination));
    const auto fail = [&](int error) -> Result<void, FileError> {
        ::unlink(destination.c_str());
        return unexpected(posixError(error, destination));
    };
    char buffer[256 * 1024];
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::unlink(destination.c_str());
            return unexpected(posixError(error, source));
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(out.fd, buffer + written, static_cast<std::size_t>(got - written));
            if (put < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            written += put;
        }
    }
    // A full disk may only show when the data reaches it.
    if (::fsync(out.fd) != 0 && errno != EINVAL) return fail(errno);
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0) return fail(errno);
    return {};
}

}  // namespace

LocalFileSystem::LocalFileSystem() : LocalFileSystem(Environment{}) {}

LocalFileSystem::LocalFileSystem(Environment environment) : env_(std::move(environment)) {
    if (env_.home.empty()) {
        const char* home = std::getenv("HOME");
        env_.home = home && *home ? fs::path(home) : fs::path("/");
    }
    if (env_.downloads.empty()) env_.downloads = Paths::downloadDirectory();
    rootUrl_ = Url::fromFilePath("/", true);
    places_ = {{"Home", Url::fromFilePath(env_.home, true)}, {"Downloads", Url::fromFilePath(env_.downloads, true)}};
}

LocalFileSystem::~LocalFileSystem() = default;

std::optional<std::int64_t> LocalFileSystem::freeSpace(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    const unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
    if (bytes > static_cast<unsigned __int128>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(bytes);
}

Result<FileSystem::Items, FileError> LocalFileSystem::list(const Url& folder) {
    const fs::path path = folder.filePath();
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return unexpected(FileError::posix(errno, folder));
    Items items;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Names are bytes: the URL carries them escaped, whatever their encoding.
        const fs::path child = path / name;
        struct stat info {};
        const bool directory = ::stat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        items.push_back(FileItem::fromUrl(Url::fromFilePath(child, directory)));
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return unexpected(FileError::posix(error, folder));
    return items;
}

void LocalFileSystem::load(const Url& folder, LoadHandler handler) {
    auto queue = env_.queue ? env_.queue : MainQueue::main();
    listQueue_.addBlock([weak = weak_from_this(), folder, handler = std::move(handler), queue]() mutable {
        auto items = list(folder);
        std::optional<std::int64_t> space;
        if (items && weak.lock()) space = freeSpace(folder.filePath());
        queue->post([handler = std::move(handler), items = std::move(items), space]() mutable {
            handler(std::move(items), space);
        });
    });
}

std::shared_ptr<FileOperation> LocalFileSystem::enqueue(FileOperation::Kind kind, std::optional<Url> source,
                                                        std::optional<Url> destination, bool delayed, Work work) {
    auto operation = std::make_shared<FileOperation>(kind, std::move(source), std::move(destination));
    auto wait = env_.wait;
    const auto delay = delayed ? env_.changeDelay : std::chrono::milliseconds(0);
    operation->addBlock([raw = operation.get(), work = std::move(work), wait, delay] {
        if (delay.count() > 0) {
            if (wait) {
                wait(delay);
            } else {
                std::this_thread::sleep_for(delay);
            }
        }
        if (auto done = work(); done) {
            raw->succeed();
        } else {
            raw->fail(done.error());
        }
    });
    // The browser shows what is about to appear at once.
    if (const auto target = operation->destination(); target && kind != FileOperation::Kind::remove) {
        if (auto observer = delegate()) observer->fileSystemWillAddFile(*this, *target, operation);
    }
    fileOperationQueue_.add(operation);
    return operation;
}

std::shared_ptr<FileOperation> LocalFileSystem::remove(const Url& url) {
    return enqueue(FileOperation::Kind::remove, url, std::nullopt, true,
                   [path = url.filePath()] { return removeItem(path); });
}

std::shared_ptr<FileOperation> LocalFileSystem::copy(const Url& source, const Url& destination) {
    return enqueue(FileOperation::Kind::copy, source, destination, true,
                   [from = source.filePath(), to = destination.filePath()] { return copyItem(from, to); });
}

std::shared_ptr<FileOperation> LocalFileSystem::move(const Url& source, const Url& destination) {
    return enqueue(FileOperation::Kind::move, source, destination, true,
                   [from = source.filePath(), to = destination.filePath()] { return moveItem(from, to); });
}

std::shared_ptr<FileOperation> LocalFileSystem::createFolder(const Url& url) {
    return enqueue(FileOperation::Kind::createFolder, std::nullopt, url, false,
                   [path = url.filePath()]() -> Result<void, FileError> {
                       std::error_code error;
                       fs::create_directories(path, error);
                       if (error) return unexpected(posixError(error.value(), path));
                       if (!fs::is_directory(path, error)) return unexpected(posixError(ENOTDIR, path));
                       return {};
                   });
}

Result<void, FileError> LocalFileSystem::removeItem(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return unexpected(posixError(errno, path));
    std::error_code error;
    // remove_all takes links as links: nothing outside the item goes.
    fs::remove_all(path, error);
    if (error) return unexpected(posixError(error.value(), path));
    return {};
}

Result<void, FileError> LocalFileSystem::copyItem(const fs::path& source, const fs::path& destination) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) return unexpected(posixError(errno, source));
    if (S_ISLNK(info.st_mode)) {
        std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
        const ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
        if (length < 0) return unexpected(posixError(errno, source));
        target.resize(static_cast<std::size_t>(length));
        if (::symlink(target.c_str(), destination.c_str()) != 0) return unexpected(posixError(errno, destination));
        return {};
    }
    if (S_ISREG(info.st_mode)) return copyFileContents(source, destination, info.st_mode);
    if (S_ISFIFO(info.st_mode)) {
        // A pipe is made anew; opening it to read would wait for a writer.
        if (::mkfifo(destination.c_str(), info.st_mode & 07777) != 0) return unexpected(posixError(errno, destination));
        return {};
    }
    if (!S_ISDIR(info.st_mode)) return unexpected(posixError(EOPNOTSUPP, source));

    // mkdir fails on an existing name: a copy never merges into a folder.
    if (::mkdir(destination.c_str(), (info.st_mode & 07777) | S_IRWXU) != 0) {
        return unexpected(posixError(errno, destination));
    }
    const auto undo = [&](FileError error) -> Result<void, FileError> {
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        return unexpected(std::move(error));
    };
    DIR* dir = ::opendir(source.c_str());
    if (!dir) return undo(posixError(errno, source));
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return undo(posixError(error, source));
    for (const auto& name : names) {
        if (auto copied = copyItem(source / name, destination / name); !copied) return undo(copied.error());
    }
    ::chmod(destination.c_str(), info.st_mode & 07777);
    return {};
}

Result<void, FileError> LocalFileSystem::moveItem(const fs::path& source, const fs::path& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EXDEV) return unexpected(posixError(errno, errno == EEXIST ? destination : source));
    // Another file system: the source goes only once the whole copy is there.
    if (auto copied = copyItem(source, destination); !copied) return copied;
    return removeItem(source);
}

}  // namespace orbilane
