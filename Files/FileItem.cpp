#include "Files/FileItem.h"

#include "Platform/Log.h"

#include <QMimeDatabase>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orbilane {

FileItem::FileItem(Url url, std::string name, std::string icon, int flags, std::int64_t fileSize,
                   std::optional<Date> modate)
    : url_(std::move(url)),
      name_(std::move(name)),
      icon_(std::move(icon)),
      fileSize_(fileSize),
      staticFlags_(flags),
      modate_(modate) {}

std::string FileItem::iconFor(const std::string& name, bool isDirectory) {
    if (isDirectory) return "folder";
    static const QMimeDatabase database;
    // Only the name: the content is never read.
    const auto type = database.mimeTypeForFile(QString::fromStdString(name), QMimeDatabase::MatchExtension);
    const auto icon = type.iconName().toStdString();
    return icon.empty() ? "application-octet-stream" : icon;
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
    return url_.string() + "\r\n";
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
