#include "Services/Mpris/AlbumArtFiles.h"

#include "Platform/AtomicFile.h"
#include "Platform/Bluetooth/BleUuid.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orbilane {

namespace {

constexpr int maxNameAttempts = 10000;

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

std::filesystem::path AlbumArtFiles::defaultCacheDirectory() {
    return Paths::userCacheDirectory() / "org.zentrovia.mpris";
}

std::optional<std::filesystem::path> AlbumArtFiles::makeTempDirectory() {
    if (auto runtime = Paths::runtimeDirectory()) {
        if (Paths::ensureDirectory(*runtime) && Paths::ensureDirectory(*runtime / "album-art")) {
            return *runtime / "album-art";
        }
    }
    std::error_code error;
    auto base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "orbilane-album-art-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return std::filesystem::path(pattern);
}

AlbumArtFiles::AlbumArtFiles(Options options) : options_(std::move(options)) {}

std::chrono::system_clock::time_point AlbumArtFiles::now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

std::string AlbumArtFiles::safeName(std::string_view player, std::size_t maxBytes) {
    std::string name;
    name.reserve(std::min(player.size(), maxBytes));
    for (char c : player) name += (c == '/' || c == '\0') ? '_' : c;
    if (name.size() > maxBytes) {
        std::size_t cut = maxBytes;
        // Back up to the start of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

std::string AlbumArtFiles::extensionFor(std::string_view albumArtUrl) {
    auto path = albumArtUrl.substr(0, albumArtUrl.find_first_of("?#"));
    auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos) return "png";
    std::string extension(last.substr(dot + 1));
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* allowed : {"png", "jpg", "jpeg", "gif", "webp"}) {
        if (extension == allowed) return extension;
    }
    return "png";
}

std::string AlbumArtFiles::uuidText() {
    auto text = BleUuid::random().toString();
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::filesystem::path> AlbumArtFiles::inFolder(const std::filesystem::path& folder,
                                                             const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    auto path = folder / name;
    if (path.parent_path() != folder) return std::nullopt;
    return path;
}

void AlbumArtFiles::emptyTempDirectory() const {
    const auto& dir = options_.tempDirectory;
    if (!Paths::ensureDirectory(dir)) {
        Logger::services().error("MPRIS::Could not make the album art folder {}", dir.string());
        return;
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

std::shared_ptr<IconPartStream> AlbumArtFiles::openPartFile() const {
    for (int attempt = 1; attempt <= maxNameAttempts; ++attempt) {
        auto path = inFolder(options_.tempDirectory, uuidText() + ".part");
        if (!path) return nullptr;
        Logger::services().debug("MPRIS::Attempt {}: creating temp album art file at {}", attempt, path->string());
        const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            Logger::services().debug("MPRIS::Successfully opened writable stream at {}", path->string());
            return std::make_shared<IconPartStream>(fd, *path, options_.limits.maxArtBytes);
        }
        if (errno == EEXIST) {
            Logger::services().debug("MPRIS::Temp file already exists, retrying");
            continue;
        }
        Logger::services().debug("MPRIS::Failed to create OutputStream for {}: {}", path->string(), errnoText(errno));
        if (errno == ENOENT || errno == EACCES || errno == ENOSPC || errno == EROFS) break;
    }
    Logger::services().error("MPRIS::Failed to create writable temp album art stream");
    return nullptr;
}

void AlbumArtFiles::removeFile(const std::filesystem::path& file) const {
    std::error_code error;
    if (!std::filesystem::remove(file, error) && error) {
        Logger::services().error("MPRIS::Failed to clean up partial file: {}", error.message());
    }
}

Result<std::filesystem::path, std::string> AlbumArtFiles::renamePartFile(const std::filesystem::path& partFile,
                                                                         const std::string& wanted) const {
    const auto folder = partFile.parent_path();
    for (int attempt = 0; attempt < maxNameAttempts; ++attempt) {
        auto target = inFolder(folder, attempt == 0 ? wanted : wanted + "." + uuidText());
        if (!target) return unexpected(std::string("the name leaves its folder"));
        // Never replaces: a taken name moves on to the next candidate.
        const int error = AtomicFile::renameNoReplace(partFile, *target);
        if (error == 0) return *target;
        if (error == EEXIST) continue;
        return unexpected(errnoText(error));
    }
    return unexpected(std::string("partFileRenameFailed (16)"));
}

std::optional<std::filesystem::path> AlbumArtFiles::cachedArt(const std::string& hash) const {
    auto path = inFolder(options_.cacheDirectory, hash);
    if (!path) return std::nullopt;
    struct stat info {};
    if (::lstat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return path;
}

Result<std::filesystem::path, std::string> AlbumArtFiles::copyToCache(const std::filesystem::path& file,
                                                                      const std::string& hash) const {
    if (!Paths::ensureDirectory(options_.cacheDirectory)) {
        return unexpected("cannot make " + options_.cacheDirectory.string());
    }
    auto target = inFolder(options_.cacheDirectory, hash);
    if (!target) return unexpected(std::string("the name leaves its folder"));
    std::error_code error;
    if (std::filesystem::exists(*target, error)) return *target;
    std::filesystem::copy_file(file, *target, std::filesystem::copy_options::none, error);
    if (error) return unexpected(error.message());
    return *target;
}

Result<std::filesystem::path, std::string> AlbumArtFiles::copyFromCache(const std::filesystem::path& cacheFile,
                                                                        const std::string& player) const {
    auto target = inFolder(options_.tempDirectory,
                           safeName(player, options_.limits.maxNameBytes) + "-" + uuidText() + ".png");
    if (!target) return unexpected(std::string("the name leaves its folder"));
    std::error_code error;
    std::filesystem::copy_file(cacheFile, *target, std::filesystem::copy_options::none, error);
    if (error) return unexpected(error.message());
    return *target;
}

void AlbumArtFiles::pruneCache() const {
    const auto& dir = options_.cacheDirectory;
    struct Entry {
        std::filesystem::path path;
        std::int64_t modified;  // seconds since the epoch
        std::uint64_t bytes;
    };
    std::vector<Entry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error == std::errc::no_such_file_or_directory) {
        // Nothing cached yet (a fresh home): nothing to clean.
        Logger::services().debug("MPRIS::No cache folder to clean up yet");
        return;
    }
    if (error) {
        Logger::services().error("MPRIS::Failed to cleanup old cache files: {}", error.message());
        return;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        entries.push_back({it->path(), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                           S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0});
    }
    if (error) Logger::services().error("MPRIS::Failed to cleanup old cache files: {}", error.message());
    const std::int64_t cutOff =
        std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count() -
        options_.limits.maxCacheAge.count();
    auto remove = [](const Entry& entry) {
        std::error_code removeError;
        std::filesystem::remove_all(entry.path, removeError);
        if (removeError) {
            Logger::services().error("MPRIS::Failed to cleanup old cache files: {}", removeError.message());
            return false;
        }
        Logger::services().debug("MPRIS::Cleaned up old cache file: {}", entry.path.filename().string());
        return true;
    };
    std::vector<Entry> kept;
    for (const auto& entry : entries) {
        // A file exactly at the cut-off stays.
        if (entry.modified < cutOff && remove(entry)) continue;
        kept.push_back(entry);
    }
    std::uint64_t total = 0;
    for (const auto& entry : kept) total += entry.bytes;
    std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    for (const auto& entry : kept) {
        if (total <= options_.limits.maxCacheBytes) break;
        if (remove(entry)) total -= entry.bytes;
    }
}

std::optional<AlbumArtFiles::Stats> AlbumArtFiles::cacheStats() const {
    std::error_code error;
    std::filesystem::directory_iterator it(options_.cacheDirectory, error);
    if (error) {
        Logger::services().debug("MPRIS::Could not get cache stats: {}", error.message());
        return std::nullopt;
    }
    Stats stats;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++stats.files;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            stats.bytes += static_cast<std::uint64_t>(info.st_size);
        }
    }
    Logger::services().debug("MPRIS::Cache stats - Files: {}, Total size: {} bytes", stats.files, stats.bytes);
    return stats;
}

}  // namespace orbilane
