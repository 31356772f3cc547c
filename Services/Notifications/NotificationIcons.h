#pragma once
// The icons of mirrored notifications: one file per phone notification id, a cached copy per
// payload hash so that a known icon needs no transfer, and the partial files transfers write.
//
// Everything lives in a private directory (mode 0700) of our own: $XDG_RUNTIME_DIR/orbilane/
// notification-icons, else a fresh one made with mkdtemp. The once-per-process clean-up of
// earlier runs' files touches that directory alone, and runs before any other icon work: every
// file operation goes through one serial queue, and the clean-up is the first thing on it.
// Files are created with O_EXCL and mode 0600, and renames never replace a file. File names
// come from phone ids with path separators, reserved and control characters replaced; a name
// that would pass NAME_MAX is a hash instead.
//
// The tables live on the main thread; peers fill them, so each is bounded, oldest out first
// (its file deleted): icon files by id (count), cached icons by hash (count and bytes).

#include "Core/Utils/BoundedOrderedMap.h"
#include "Core/Utils/Streams.h"
#include "Platform/MainQueue.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orbilane {

struct NotificationIconLimits {
    std::int64_t maxPayloadBytes = 4 * 1024 * 1024;
    std::size_t maxIconFiles = 512;
    std::size_t maxCachedIcons = 256;
    std::uint64_t maxCachedBytes = 64ull * 1024 * 1024;
};

// A partial icon file that a payload transfer writes into; refuses bytes past the payload
// bound, so a transfer that outgrows it fails. Written and closed on the transfer's queue.
class IconPartStream final : public OutputStream {
public:
    IconPartStream(int fd, std::filesystem::path path, std::int64_t maxBytes)
        : fd_(fd), path_(std::move(path)), maxBytes_(maxBytes) {}
    ~IconPartStream() override;
    IconPartStream(const IconPartStream&) = delete;
    IconPartStream& operator=(const IconPartStream&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::int64_t bytesWritten() const { return written_; }

    // The file is open from the start.
    void open() override {}
    void close() override;
    std::ptrdiff_t write(const std::uint8_t* data, std::size_t length) override;
    bool hasSpaceAvailable() const override { return fd_ >= 0 && !error_; }
    std::optional<std::string> streamError() const override { return error_; }

private:
    int fd_;
    const std::filesystem::path path_;
    const std::int64_t maxBytes_;
    std::int64_t written_ = 0;
    std::optional<std::string> error_;
};

class NotificationIcons : public std::enable_shared_from_this<NotificationIcons> {
    struct Passkey {};

public:
    struct Options {
        std::shared_ptr<MainQueue> mainQueue;   // where tables live and completions run
        std::shared_ptr<MainQueue> fileQueue;   // null: a serial queue of its own
        // Null: the private directory described above.
        std::optional<std::filesystem::path> directory;
        NotificationIconLimits limits;
    };

    static std::shared_ptr<NotificationIcons> create(Options options);
    NotificationIcons(Passkey, Options options);

    const NotificationIconLimits& limits() const { return options_.limits; }

    // Not empty, at most 128 characters, hexadecimal digits only (either case).
    static bool isValidHash(std::string_view hash);
    // The icon file name of a phone id: "/ : | \ < > " ? *", NUL and control characters as "_",
    // then ".png"; the SHA-256 of the id instead when that would make the name too long.
    static std::string fileName(std::string_view notificationId);

    // ---- Main thread

    std::optional<std::filesystem::path> iconFor(const std::string& notificationId) const;
    std::optional<std::filesystem::path> cachedIcon(const std::string& hash) const;
    std::size_t iconCount() const { return icons_.size(); }
    std::size_t cachedCount() const { return cache_.size(); }
    std::uint64_t cachedBytes() const { return cachedBytes_; }

    // Runs the clean-up of earlier runs' files once per process; `done` runs on the main queue
    // after it (at once in queue order when it has run already).
    void ensureCleanup(std::function<void()> done);
    // Copies the cached icon of `hash` to the id's icon file and records it; `done` says
    // whether it did.
    void copyFromCache(const std::string& hash, const std::string& notificationId, std::function<void(bool)> done);
    // A new partial file for a transfer; null when none can be made (logged).
    void openPartFile(std::function<void(std::shared_ptr<IconPartStream>)> done);
    // A finished transfer: the partial file becomes the id's icon and, for a valid hash not
    // cached yet, the cached icon of the hash. `done` says whether the icon was recorded.
    void storeDownloaded(const std::filesystem::path& partFile, const std::string& notificationId,
                         const std::optional<std::string>& hash, std::function<void(bool)> done);
    // A failed transfer's partial file.
    void discardPartFile(const std::filesystem::path& partFile);
    // Forgets the id's icon; with `deleteFile` its file goes too.
    void forget(const std::string& notificationId, bool deleteFile);

    // ---- File queue, for tests

    // The directory in use; made on first use. None when no private directory can be had.
    std::optional<std::filesystem::path> directoryOnFileQueue();

private:
    // Runs fn on the file queue after the clean-up, with the directory (none: unavailable).
    void onFileQueue(std::function<void(const std::optional<std::filesystem::path>&)> fn);
    void onMain(std::function<void()> fn);
    void cleanupOnFileQueue();
    void deleteFile(std::filesystem::path path);
    // Main thread: record and push out what passes the bounds.
    void recordIcon(const std::string& notificationId, std::filesystem::path path);
    void recordCached(const std::string& hash, std::filesystem::path path, std::uint64_t bytes);

    const Options options_;
    std::shared_ptr<MainQueue> fileQueue_;

    // Main thread.
    BoundedOrderedMap<std::string, std::filesystem::path> icons_;
    struct Cached {
        std::filesystem::path path;
        std::uint64_t bytes = 0;
    };
    BoundedOrderedMap<std::string, Cached> cache_;
    std::uint64_t cachedBytes_ = 0;

    // File queue.
    bool directoryResolved_ = false;
    std::optional<std::filesystem::path> directory_;
    bool cleanedUp_ = false;
};

}  // namespace orbilane
