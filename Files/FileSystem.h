#pragma once
// What every file system offers the browser: a tree under one root URL, listing a folder, and
// four changes (delete, copy, move, create folder), each returned at once as a FileOperation
// already on the file system's own queue. The rules below (what belongs to the tree, which
// copies and moves make sense, how a URL is described) are the same for every file system.
// Methods are called on the main thread; `load`'s handler and the delegate run there too.

#include "Core/Utils/Result.h"
#include "Core/Utils/Url.h"
#include "Files/FileError.h"
#include "Files/FileItem.h"
#include "Files/FileOperation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class FileSystem;

struct Place {
    std::string name;
    Url url;
};

class FileSystemDelegate {
public:
    virtual ~FileSystemDelegate() = default;
    // The file system is about to create `url` as the work of `operation`.
    virtual void fileSystemWillAddFile(FileSystem& fileSystem, const Url& url,
                                       const std::shared_ptr<FileOperation>& operation) = 0;
};

class FileSystem {
public:
    using Items = std::vector<std::shared_ptr<FileItem>>;
    // The items, or why listing failed; and the free space of the folder's storage when known.
    using LoadHandler = std::function<void(Result<Items, FileError> items, std::optional<std::int64_t> freeSpace)>;

    virtual ~FileSystem() = default;

    std::shared_ptr<FileSystemDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<FileSystemDelegate> delegate) { delegate_ = std::move(delegate); }

    virtual const std::string& name() const = 0;
    virtual const Url& rootUrl() const = 0;
    virtual const std::vector<Place>& places() const = 0;

    virtual void load(const Url& folder, LoadHandler handler) = 0;
    virtual std::shared_ptr<FileOperation> remove(const Url& url) = 0;
    virtual std::shared_ptr<FileOperation> copy(const Url& source, const Url& destination) = 0;
    virtual std::shared_ptr<FileOperation> move(const Url& source, const Url& destination) = 0;
    virtual std::shared_ptr<FileOperation> createFolder(const Url& url) = 0;

    // ---- Rules shared by every file system

    // Strictly inside the root.
    bool isUnderRoot(const Url& url) const { return url.isUnder(rootUrl()); }
    // Under the root or the root itself.
    bool isOwn(const Url& url) const { return isUnderRoot(url) || url == rootUrl(); }
    // The first place, or "Root" at the root URL.
    Place defaultPlace() const;
    // Where files are downloaded to open them: a private folder (0700) of this user, under
    // $XDG_RUNTIME_DIR when there is one; made on first use.
    static Url tempDownloadsDirectory();

    bool canCopy(const Url& source, const Url& destination) const;
    // True for an empty list; stops at the first source that fails.
    bool canCopy(const std::vector<Url>& sources, const Url& destination) const;
    bool canCopy(const FileItem& item, const Url& destination) const;
    bool canMove(const Url& source, const Url& destination) const;
    bool canMove(const FileItem& item, const Url& destination) const;
    bool canOpenFile(const Url& url) const;
    bool canOpenFile(const FileItem& item) const;
    // "'/DCIM/a.jpg' (Phone)", "'/tmp/a.jpg' (local)" or "'<absolute URL>'".
    std::string description(const Url& url) const;

private:
    std::weak_ptr<FileSystemDelegate> delegate_;
};

}  // namespace orbilane
