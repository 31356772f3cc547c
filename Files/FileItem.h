#pragma once
// One entry of a folder listing: where it lives, what to show, and its flags. The flags fixed
// at construction are `staticFlags`; a user interface may set `isBusy` and `isDeleted` in
// `dynamicFlags` while the item is shown (main thread only). Items are shared, and two are the
// same only when they are the same object; lists identify them by `id()` (the URL).
//
// A folder may list a hundred thousand entries, so an item is kept small: the entries of one
// listing share their folder's URL (an item's own is made when asked for), and icon names are
// kept once for all items.

#include "Core/Utils/Url.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

struct FileItemFlags {
    static constexpr int isDirectory = 0x01;
    static constexpr int isHidden = 0x02;
    static constexpr int isReadable = 0x04;
    static constexpr int isWritable = 0x08;
    static constexpr int isBusy = 0x10;
    static constexpr int isDeleted = 0x20;
};

class FileItem {
public:
    using Date = std::chrono::system_clock::time_point;

    // The pasteboard form of items: a URI list.
    static constexpr const char* uriListType = "text/uri-list";

    FileItem(Url url, std::string name, std::string icon, int flags, std::int64_t fileSize, std::optional<Date> modate);
    // An entry of a listing of `folder`: its URL is the folder's with `name` appended (as a
    // folder when `flags` say so).
    FileItem(std::shared_ptr<const Url> folder, std::string name, const std::string& icon, int flags,
             std::int64_t fileSize, std::optional<Date> modate);

    // Built from the URL alone for a remote URL (a folder when it ends with "/", hidden when the
    // name begins with ".", always readable and writable); asks the disk for a local file.
    static std::shared_ptr<FileItem> fromUrl(const Url& url);

    Url url() const;
    Url id() const { return url(); }
    const std::string& name() const { return name_; }
    // A freedesktop icon name ("folder", "image-jpeg", "application-octet-stream").
    const std::string& icon() const { return *icon_; }
    std::int64_t fileSize() const { return fileSize_; }
    const std::optional<Date>& modate() const { return modate_; }
    int staticFlags() const { return staticFlags_; }
    int dynamicFlags() const { return dynamicFlags_; }
    void setDynamicFlags(int flags) { dynamicFlags_ = flags; }

    int flags() const { return staticFlags_ | dynamicFlags_; }
    bool isDirectory() const { return flags() & FileItemFlags::isDirectory; }
    bool isHidden() const { return flags() & FileItemFlags::isHidden; }
    bool isReadable() const { return flags() & FileItemFlags::isReadable; }
    bool isWritable() const { return flags() & FileItemFlags::isWritable; }
    bool isBusy() const { return flags() & FileItemFlags::isBusy; }
    bool isDeleted() const { return flags() & FileItemFlags::isDeleted; }
    bool canRead() const { return isReadable() && !isBusy() && !isDeleted(); }
    bool canModify() const { return isWritable() && !isBusy() && !isDeleted(); }
    std::string ext() const { return url().pathExtension(); }

    // Pasteboard: the types an item offers and reads (a URI list), its value for a type (none for
    // any other), and an item from such a value (none when it holds no URL).
    static std::vector<std::string> pasteboardTypes();
    std::optional<std::string> pasteboardValue(const std::string& type) const;
    static std::shared_ptr<FileItem> fromPasteboard(const std::string& value, const std::string& type);

    // The icon of a content type named by a path's extension, or of a folder. The names of
    // many files that end alike are looked up once.
    static const std::string& iconFor(const std::string& name, bool isDirectory);

private:
    // The item's URL, or its folder's when `inFolder_`.
    std::shared_ptr<const Url> location_;
    std::string name_;
    const std::string* icon_;
    std::int64_t fileSize_;
    std::optional<Date> modate_;
    int staticFlags_;
    int dynamicFlags_ = 0;
    bool inFolder_ = false;
};

}  // namespace orbilane
