#pragma once
// Thumbnails of remote image files for the icon grid: the whole file is downloaded once per URL
// however many cells ask, decoded off the main thread straight to at most 256 pixels on its
// longer side (orientation applied), and kept in a cache bounded in count and bytes. Callers
// are answered on the main queue, except a cache hit, answered at once.

#include "Core/Utils/Url.h"
#include "Files/FileError.h"
#include "Platform/MainQueue.h"

#include <QImage>
#include <QThreadPool>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class SftpFileSystem;

struct ImageLoaderError {
    enum class Kind { downloadFailed, resizeFailed };
    Kind kind;
    std::optional<FileError> cause;  // the file system's error, for downloadFailed

    static ImageLoaderError downloadFailed(FileError error) { return {Kind::downloadFailed, std::move(error)}; }
    static ImageLoaderError resizeFailed() { return {Kind::resizeFailed, std::nullopt}; }
};

// How much the thumbnail cache keeps: the least recently used go first.
struct ImageLoaderLimits {
    std::size_t count = 1000;
    std::size_t bytes = 64 * 1024 * 1024;
};

class ImageLoader : public std::enable_shared_from_this<ImageLoader> {
public:
    static constexpr int targetSize = 256;
    static constexpr int resizeConcurrency = 16;
    // A picture whose decoding would take more than this is not decoded.
    static constexpr int allocationLimitMegabytes = 256;

    using Limits = ImageLoaderLimits;

    // Where file data comes from: the whole file, answered once (data, error, or neither when
    // cancelled), and a cancel.
    using DataHandler = std::function<void(std::optional<std::string> data, std::optional<FileError> error)>;
    struct Source {
        std::function<void(const Url&, DataHandler)> loadData;
        std::function<void(const Url&)> cancelLoad;
    };
    static Source sourceFor(std::shared_ptr<SftpFileSystem> fileSystem);

    using Completion = std::function<void(std::optional<QImage> image, std::optional<ImageLoaderError> error)>;

    static std::shared_ptr<ImageLoader> create(Source source, std::shared_ptr<MainQueue> queue = nullptr,
                                               Limits limits = ImageLoaderLimits());
    ImageLoader(Source source, std::shared_ptr<MainQueue> queue, Limits limits);
    ~ImageLoader();

    // Main thread.
    void loadThumbnail(const Url& url, Completion completion);
    void cancelLoad(const Url& url);

    // The thumbnail of image data, or none when it cannot be decoded within the limits.
    static std::optional<QImage> thumbnail(const QByteArray& data);

    std::size_t cachedCount() const;
    std::size_t cachedBytes() const;
    // Waits until no resize runs (tests).
    void waitForResizes();

private:
    void downloaded(const Url& url, std::optional<std::string> data, std::optional<FileError> error);
    void notifyHandlers(const Url& url, std::optional<QImage> image, std::optional<ImageLoaderError> error);
    std::optional<QImage> cached(const std::string& key);
    void store(const std::string& key, const QImage& image);

    Source source_;
    std::shared_ptr<MainQueue> queue_;
    Limits limits_;
    QThreadPool resizeQueue_;

    std::mutex lock_;
    std::map<std::string, std::vector<Completion>> completionHandlers_;

    // Most recently used first.
    mutable std::mutex cacheLock_;
    std::list<std::pair<std::string, QImage>> cacheOrder_;
    std::map<std::string, std::list<std::pair<std::string, QImage>>::iterator> cacheIndex_;
    std::size_t cacheBytes_ = 0;
};

}  // namespace orbilane
