#include "Services/Notifications/NotificationIcons.h"

#include "Core/Configuration/Configuration.h"
#include "Core/Devices/ServiceManager.h"
#include "Core/Utils/PeerText.h"
#include "Platform/AtomicFile.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Platform/SerialQueue.h"
#include "Services/Notifications/NotificationPacket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbilane {

namespace fs = std::filesystem;

namespace {

constexpr int attempts = 10000;
// Room for "(9999)" and ".png.cache" within NAME_MAX.
constexpr std::size_t maxStemBytes = NAME_MAX - 16;

std::string errnoText(int error) { return std::strerror(error); }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "name.ext" as the n-th alternative: "name(n).ext"; the 0th is the name itself.
std::string variant(const std::string& stem, const std::string& extension, int n) {
    return n == 0 ? stem + extension : stem + "(" + std::to_string(n) + ")" + extension;
}

// A directory only we may use: made with mode 0700 when missing, a real directory (no link)
// owned by us.
bool isPrivateDirectory(const fs::path& directory) {
    if (!Paths::ensureDirectory(directory, 0700)) return false;
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

std::optional<fs::path> resolveDirectory(const std::optional<fs::path>& given) {
    if (given) return isPrivateDirectory(*given) ? given : std::nullopt;
    if (auto runtime = Paths::runtimeDirectory()) {
        const fs::path directory = *runtime / "notification-icons";
        if (isPrivateDirectory(directory)) return directory;
    }
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    std::string pattern = ((error ? fs::path("/tmp") : temporary) / "orbilane-notification-icons-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return fs::path(pattern);
}

// Copies `from` into a new file `to` (O_EXCL, 0600). EEXIST when `to` is there already.
int copyFile(const fs::path& from, const fs::path& to, std::uint64_t& bytes) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return errno;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    char buffer[64 * 1024];
    int error = 0;
    bytes = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) break;
        ssize_t done = 0;
        while (done < got) {
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) {
                error = errno;
                break;
            }
            done += put;
        }
        if (error) break;
        bytes += static_cast<std::uint64_t>(got);
    }
    ::close(in);
    if (::close(out) != 0 && !error) error = errno;
    if (error) ::unlink(to.c_str());
    return error;
}

}  // namespace

IconPartStream::~IconPartStream() { close(); }

void IconPartStream::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

std::ptrdiff_t IconPartStream::write(const std::uint8_t* data, std::size_t length) {
    if (fd_ < 0 || error_) return -1;
    if (written_ + static_cast<std::int64_t>(length) > maxBytes_) {
        error_ = "the icon passes " + std::to_string(maxBytes_) + " bytes";
        return -1;
    }
    for (;;) {
        const ssize_t put = ::write(fd_, data, length);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            error_ = errnoText(errno);
            return -1;
        }
        written_ += put;
        return put;
    }
}

bool NotificationIcons::isValidHash(std::string_view hash) {
    if (hash.empty() || hash.size() > 128) return false;
    return hash.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string NotificationIcons::fileName(std::string_view notificationId) {
    std::string name;
    name.reserve(notificationId.size());
    for (char c : notificationId) {
        const auto byte = static_cast<unsigned char>(c);
        const bool reserved = std::string_view("/:|\\<>\"?*").find(c) != std::string_view::npos;
        name += (reserved || byte < 0x20 || byte == 0x7F) ? '_' : c;
    }
    if (name.size() > maxStemBytes) name = StableHashing::sha256(notificationId);
    return name + ".png";
}

std::shared_ptr<NotificationIcons> NotificationIcons::create(Options options) {
    return std::make_shared<NotificationIcons>(Passkey{}, std::move(options));
}

NotificationIcons::NotificationIcons(Passkey, Options options)
    : options_(std::move(options)),
      fileQueue_(options_.fileQueue ? options_.fileQueue
                                    : std::make_shared<SerialQueue>("org.zentrovia.notifications.icons")),
      icons_(options_.limits.maxIconFiles),
      cache_(options_.limits.maxCachedIcons) {}

void NotificationIcons::onMain(std::function<void()> fn) {
    auto queue = options_.mainQueue ? options_.mainQueue : MainQueue::main();
    queue->post([weak = weak_from_this(), fn = std::move(fn)] {
        if (weak.lock()) fn();
    });
}

void NotificationIcons::onFileQueue(std::function<void(const std::optional<fs::path>&)> fn) {
    fileQueue_->post([weak = weak_from_this(), fn = std::move(fn)] {
        auto self = weak.lock();
        if (!self) return;
        fn(self->directoryOnFileQueue());
    });
}

std::optional<fs::path> NotificationIcons::directoryOnFileQueue() {
    if (!directoryResolved_) {
        directoryResolved_ = true;
        directory_ = resolveDirectory(options_.directory);
        if (!directory_) Logger::services().error("No private directory for notification icons");
    }
    if (!cleanedUp_) {
        cleanedUp_ = true;
        cleanupOnFileQueue();
    }
    return directory_;
}

void NotificationIcons::cleanupOnFileQueue() {
    if (!directory_) return;
    std::error_code error;
    fs::directory_iterator entries(*directory_, error);
    if (error) {
        Logger::services().error("Failed to enumerate the icon directory for icon cleanup: {}", error.message());
        return;
    }
    long count = 0;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!endsWith(name, ".png") && !endsWith(name, ".png.cache") && !endsWith(name, ".part")) continue;
        ::unlink(entry.path().c_str());
        ++count;
    }
    if (count > 0) Logger::services().debug("Cleaned up {} stale notification icon files", count);
}

void NotificationIcons::ensureCleanup(std::function<void()> done) {
    onFileQueue([this, done = std::move(done)](const std::optional<fs::path>&) {
        if (done) onMain(done);
    });
}

std::optional<fs::path> NotificationIcons::iconFor(const std::string& notificationId) const {
    if (const auto* path = icons_.find(notificationId)) return *path;
    return std::nullopt;
}

std::optional<fs::path> NotificationIcons::cachedIcon(const std::string& hash) const {
    if (const auto* cached = cache_.find(hash)) return cached->path;
    return std::nullopt;
}

void NotificationIcons::copyFromCache(const std::string& hash, const std::string& notificationId,
                                      std::function<void(bool)> done) {
    auto cached = cachedIcon(hash);
    if (!cached) {
        if (done) done(false);
        return;
    }
    onFileQueue([this, source = *cached, notificationId, done](const std::optional<fs::path>& directory) {
        std::optional<fs::path> copied;
        if (directory) {
            const fs::path destination = *directory / fileName(notificationId);
            std::uint64_t bytes = 0;
            const int error = copyFile(source, destination, bytes);
            if (error == 0 || error == EEXIST) {
                copied = destination;
            } else {
                Logger::services().error("Failed to copy icon from cache for notification {}: {}",
                                         peerText(notificationId), errnoText(error));
            }
        }
        onMain([this, notificationId, copied, done] {
            if (copied) recordIcon(notificationId, *copied);
            if (done) done(copied.has_value());
        });
    });
}

void NotificationIcons::openPartFile(std::function<void(std::shared_ptr<IconPartStream>)> done) {
    const auto maxBytes = options_.limits.maxPayloadBytes;
    onFileQueue([this, maxBytes, done](const std::optional<fs::path>& directory) {
        std::shared_ptr<IconPartStream> stream;
        if (directory) {
            std::string base = Configuration::generateDeviceId();
            std::replace(base.begin(), base.end(), '_', '-');
            int lastError = 0;
            for (int n = 0; n < attempts && !stream; ++n) {
                const fs::path path = *directory / variant(base, ".part", n);
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (fd >= 0) {
                    stream = std::make_shared<IconPartStream>(fd, path, maxBytes);
                    break;
                }
                lastError = errno;
                if (lastError != EEXIST) break;
            }
            if (!stream) Logger::services().error("No temporary file for a notification icon: {}", errnoText(lastError));
        } else {
            Logger::services().error("No temporary file for a notification icon: no private directory");
        }
        onMain([stream, done] {
            if (done) done(stream);
        });
    });
}

void NotificationIcons::storeDownloaded(const fs::path& partFile, const std::string& notificationId,
                                        const std::optional<std::string>& hash, std::function<void(bool)> done) {
    const bool validHash = hash && isValidHash(*hash);
    const bool wantCache = validHash && !cache_.contains(*hash);
    if (hash && !validHash) {
        Logger::services().error("Failed to process downloaded icon for {}: {}", peerText(notificationId),
                                 toString(NotificationError::invalidPayloadHash));
    }
    onFileQueue([this, partFile, notificationId, hash, wantCache, done](const std::optional<fs::path>& directory) {
        std::optional<fs::path> icon;
        std::optional<fs::path> cached;
        std::uint64_t cachedBytes = 0;
        if (directory) {
            const std::string name = fileName(notificationId);
            const std::string stem = name.substr(0, name.size() - 4);
            for (int n = 0; n < attempts; ++n) {
                const fs::path destination = *directory / variant(stem, ".png", n);
                const int error = AtomicFile::renameNoReplace(partFile, destination);
                if (error == 0) {
                    icon = destination;
                    break;
                }
                if (error != EEXIST) break;
            }
        }
        if (!icon) {
            Logger::services().error("Failed to process downloaded icon for {}: {}", peerText(notificationId),
                                     toString(NotificationError::partFileRenameFailed));
            ::unlink(partFile.c_str());
        } else {
            Logger::services().debug("downloadTask saving icon to: {}", icon->string());
            if (wantCache) {
                const fs::path destination = *directory / (*hash + ".png.cache");
                const int error = copyFile(*icon, destination, cachedBytes);
                if (error == 0) {
                    cached = destination;
                    Logger::services().debug("New icon found with hash {}, saving to cached icons as {}", *hash,
                                             destination.string());
                } else if (error == EEXIST) {
                    std::error_code ignored;
                    cachedBytes = fs::file_size(destination, ignored);
                    cached = destination;
                } else {
                    Logger::services().error("Failed to process downloaded icon for {}: {}", peerText(notificationId),
                                             toString(NotificationError::copyFileFailed));
                }
            }
        }
        onMain([this, notificationId, hash, icon, cached, cachedBytes, done] {
            if (icon) recordIcon(notificationId, *icon);
            if (cached) recordCached(*hash, *cached, cachedBytes);
            if (done) done(icon.has_value());
        });
    });
}

void NotificationIcons::discardPartFile(const fs::path& partFile) {
    onFileQueue([partFile](const std::optional<fs::path>&) { ::unlink(partFile.c_str()); });
}

void NotificationIcons::forget(const std::string& notificationId, bool deleteIconFile) {
    auto path = icons_.erase(notificationId);
    if (!path || !deleteIconFile) return;
    onFileQueue([notificationId, path = *path](const std::optional<fs::path>&) {
        if (::unlink(path.c_str()) == 0) {
            Logger::services().debug("Deleted icon file for notification {} at {}", peerText(notificationId),
                                     path.string());
        } else {
            Logger::services().error("Failed to delete icon file for notification {}: {}", peerText(notificationId),
                                     errnoText(errno));
        }
    });
}

void NotificationIcons::deleteFile(fs::path path) {
    onFileQueue([path = std::move(path)](const std::optional<fs::path>&) { ::unlink(path.c_str()); });
}

void NotificationIcons::recordIcon(const std::string& notificationId, fs::path path) {
    if (const auto* previous = icons_.find(notificationId); previous && *previous != path) deleteFile(*previous);
    for (auto& [id, evicted] : icons_.set(notificationId, path)) deleteFile(evicted);
}

void NotificationIcons::recordCached(const std::string& hash, fs::path path, std::uint64_t bytes) {
    if (const auto* previous = cache_.find(hash)) cachedBytes_ -= previous->bytes;
    cachedBytes_ += bytes;
    for (auto& [evictedHash, evicted] : cache_.set(hash, {path, bytes})) {
        cachedBytes_ -= evicted.bytes;
        deleteFile(evicted.path);
    }
    while (cachedBytes_ > options_.limits.maxCachedBytes && cache_.size() > 1) {
        auto oldest = cache_.popOldest();
        cachedBytes_ -= oldest->second.bytes;
        deleteFile(oldest->second.path);
    }
}

}  // namespace orbilane
