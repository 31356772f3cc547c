#include "Files/FileItem.h"

#include "Platform/Log.h"

#include <QMimeDatabase>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace orbilane {

namespace {

// Every icon name an item has, kept once; the set only grows (the content types are a few
// hundred), and its nodes never move.
const std::string* internedIcon(const std::string& icon) {
    static std::mutex mutex;
    static std::unordered_set<std::string> icons;
    std::lock_guard lock(mutex);
    return &*icons.insert(icon).first;
}

// The ending of a name with exactly one dot, not at its start ("IMG_0001.JPG" -> "jpg"),
// lowercased: for nearly all such names the content type follows from it alone. None for
// other names (".profile", "a.tar.gz", "Makefile"), which may match patterns of more parts.
std::optional<std::string> suffixKey(const std::string& name) {
    const auto dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size() || name.find('.', dot + 1) != std::string::npos) {
        return std::nullopt;
    }
    std::string key = name.substr(dot + 1);
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return key;
}

}  // namespace

FileItem::FileItem(Url url, std::string name, std::string icon, int flags, std::int64_t fileSize,
                   std::optional<Date> modate)
    : location_(std::make_shared<const Url>(std::move(url))),
      name_(std::move(name)),
      icon_(internedIcon(icon)),
      fileSize_(fileSize),
      modate_(modate),
      staticFlags_(flags) {}

FileItem::FileItem(std::shared_ptr<const Url> folder, std::string name, const std::string& icon, int flags,
                   std::int64_t fileSize, std::optional<Date> modate)
    : location_(std::move(folder)),
      name_(std::move(name)),
      icon_(internedIcon(icon)),
      fileSize_(fileSize),
      modate_(modate),
      staticFlags_(flags),
      inFolder_(true) {}

Url FileItem::url() const {
    if (!inFolder_) return *location_;
    return location_->appendingPathComponent(name_, staticFlags_ & FileItemFlags::isDirectory);
}

const std::string& FileItem::iconFor(const std::string& name, bool isDirectory) {
    static const std::string* const folder = internedIcon("folder");
    if (isDirectory) return *folder;
    // Names that end alike ("IMG_0001.jpg", "IMG_0002.jpg") have the same type; the database's
    // glob matching is looked up once for each ending.
    static std::mutex mutex;
    static std::unordered_map<std::string, const std::string*> bySuffix;
    const auto key = suffixKey(name);
    if (key) {
        std::lock_guard lock(mutex);
        if (auto found = bySuffix.find(*key); found != bySuffix.end()) return *found->second;
    }
    static const QMimeDatabase database;
    // Only the name: the content is never read.
    const auto type = database.mimeTypeForFile(QString::fromStdString(name), QMimeDatabase::MatchExtension);
    auto icon = type.iconName().toStdString();
    const std::string* interned = internedIcon(icon.empty() ? "application-octet-stream" : icon);
    // Kept only when the database matched on that very ending, not on the whole name
    // ("CMakeLists.txt"); a folder of endings all different looks each up, as before.
    if (key && *key == database.suffixForFileName(QString::fromStdString(name)).toLower().toStdString()) {
        std::lock_guard lock(mutex);
        if (bySuffix.size() < 4096) bySuffix.emplace(std::move(*key), interned);
    }
    return *interned;
}

std::shared_ptr<FileItem> FileItem::fromUrl(const Url& url) {
    const auto name = url.lastPathComponent();
    if (!url.isFileUrl()) {
        int flags = FileItemFlags::isReadable | FileItemFlags::isWritable;
        if (url.hasDirectoryPath()) flags |= FileItemFlags::isDirectory;
        if (name.starts_with('.')) flags |= FileItemFlags::isHidden;
        return std::make_shared<FileItem>(url, name, iconFor(name, url.hasDirectoryPath()), flags, 0, std::nullopt);
    }
    const auto path = url.filePath();
    int flags = 0;
    std::int64_t size = 0;
    std::optional<Date> modate;
    struct stat info {};
    bool directory = false;
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        Logger::filesystem().error("Failed retrieving file resource information for url [{}]: {}", url.string(),
                                   std::strerror(error));
        directory = url.hasDirectoryPath();
    } else {
        directory = S_ISDIR(info.st_mode);
        size = S_ISREG(info.st_mode) ? static_cast<std::int64_t>(info.st_size) : 0;
        modate = Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    }
    if (directory) flags |= FileItemFlags::isDirectory;
    if (name.starts_with('.')) flags |= FileItemFlags::isHidden;
    if (::access(path.c_str(), R_OK) == 0) flags |= FileItemFlags::isReadable;
    if (::access(path.c_str(), W_OK) == 0) flags |= FileItemFlags::isWritable;
    return std::make_shared<FileItem>(url, name, iconFor(name, directory), flags, size, modate);
}

std::vector<std::string> FileItem::pasteboardTypes() { return {uriListType}; }

std::optional<std::string> FileItem::pasteboardValue(const std::string& type) const {
    if (type != uriListType) return std::nullopt;
    return url().string() + "\r\n";
}

std::shared_ptr<FileItem> FileItem::fromPasteboard(const std::string& value, const std::string& type) {
    if (type != uriListType) return nullptr;
    // The first URI of the list; "#" lines are comments.
    std::size_t start = 0;
    while (start < value.size()) {
        auto end = value.find('\n', start);
        if (end == std::string::npos) end = value.size();
        std::string line = value.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        auto url = Url::parse(line);
        if (!url || !url->scheme()) return nullptr;
        return fromUrl(*url);
    }
    return nullptr;
}

}  // namespace orbilane
