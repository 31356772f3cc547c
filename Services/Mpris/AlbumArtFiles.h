#pragma once
// The files of album art: partial files that transfers write, the finished pictures handed to
// the now-playing entry, and the cache of pictures by the SHA-256 of their album-art URL, so
// that a known picture needs no transfer.
//
// Transfers and pictures live in a private folder (mode 0700) that is emptied at start; the
// cache is "org.zentrovia.mpris" in the user's cache folder. File names take player names from
// the phone: "/" and NUL become "_", the name is cut to a bound, the extension comes from an
// allow-list, and every path is checked to stay in its folder. The cache drops files older
// than 7 days and, past 100 MiB, the oldest first. Stateless but for its options: safe from
// any thread.

#include "Core/Utils/Result.h"
#include "Services/Notifications/NotificationIcons.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orbilane {

struct AlbumArtLimits {
    std::int64_t maxArtBytes = 16 * 1024 * 1024;
    std::uint64_t maxCacheBytes = 100ull * 1024 * 1024;
    std::chrono::seconds maxCacheAge{604800};
    // Bytes of a player name in a file name.
    std::size_t maxNameBytes = 96;
};

class AlbumArtFiles {
public:
    using SystemClock = std::function<std::chrono::system_clock::time_point()>;

    struct Options {
        std::filesystem::path tempDirectory;
        std::filesystem::path cacheDirectory;
        AlbumArtLimits limits;
        SystemClock clock;  // null: the system clock
    };

    // The cache folder: "org.zentrovia.mpris" in Paths::userCacheDirectory().
    static std::filesystem::path defaultCacheDirectory();
    // A private 0700 folder for transfers: $XDG_RUNTIME_DIR/orbilane/album-art, else a fresh
    // one under the temporary folder. None when neither can be made.
    static std::optional<std::filesystem::path> makeTempDirectory();

    explicit AlbumArtFiles(Options options);

    const AlbumArtLimits& limits() const { return options_.limits; }
    const std::filesystem::path& tempDirectory() const { return options_.tempDirectory; }
    const std::filesystem::path& cacheDirectory() const { return options_.cacheDirectory; }
    std::chrono::system_clock::time_point now() const;

    // The player name as part of a file name: "/" and NUL as "_", cut to the bound at a
    // character boundary.
    static std::string safeName(std::string_view player, std::size_t maxBytes);
    // The lower-case extension of the URL's last path component when it is png, jpg, jpeg, gif
    // or webp; else "png".
    static std::string extensionFor(std::string_view albumArtUrl);
    // 36 upper-case hexadecimal digits and hyphens, random.
    static std::string uuidText();

    // Creates the temporary folder and removes what earlier runs left there.
    void emptyTempDirectory() const;

    // A new partial file ("<UUID>.part") that refuses bytes past the art bound.
    std::shared_ptr<IconPartStream> openPartFile() const;
    void removeFile(const std::filesystem::path& file) const;
    // Moves the part file to `wanted` in its folder, or to `wanted`.<UUID> when that is taken.
    Result<std::filesystem::path, std::string> renamePartFile(const std::filesystem::path& partFile,
                                                              const std::string& wanted) const;

    // The cache file of a hash, when there is one.
    std::optional<std::filesystem::path> cachedArt(const std::string& hash) const;
    // Copies a picture into the cache unless the hash has a file already.
    Result<std::filesystem::path, std::string> copyToCache(const std::filesystem::path& file,
                                                           const std::string& hash) const;
    // A new copy of a cache file for the player: "<name>-<UUID>.png" in the temporary folder.
    Result<std::filesystem::path, std::string> copyFromCache(const std::filesystem::path& cacheFile,
                                                             const std::string& player) const;

    // Removes cache files modified before now - 7 days, then the oldest while the rest pass the
    // byte bound. Logs what it removes and any error.
    void pruneCache() const;
    struct Stats {
        std::size_t files = 0;
        std::uint64_t bytes = 0;
    };
    std::optional<Stats> cacheStats() const;

private:
    // `folder` / `name` when the name is one plain component.
    static std::optional<std::filesystem::path> inFolder(const std::filesystem::path& folder, const std::string& name);

    Options options_;
};

}  // namespace orbilane
