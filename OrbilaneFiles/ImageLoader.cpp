#include "OrbilaneFiles/ImageLoader.h"

#include "Files/SftpFileSystem.h"
#include "Platform/Log.h"

#include <QBuffer>
#include <QImageReader>

namespace orbilane {

namespace {

std::size_t bytesOf(const QImage& image) { return static_cast<std::size_t>(image.sizeInBytes()); }

}  // namespace

ImageLoader::Source ImageLoader::sourceFor(std::shared_ptr<SftpFileSystem> fileSystem) {
    return {[fileSystem](const Url& url, DataHandler handler) { fileSystem->loadData(url, std::move(handler)); },
            [fileSystem](const Url& url) { fileSystem->cancelLoad(url); }};
}

std::shared_ptr<ImageLoader> ImageLoader::create(Source source, std::shared_ptr<MainQueue> queue, Limits limits) {
    return std::make_shared<ImageLoader>(std::move(source), queue ? std::move(queue) : MainQueue::main(), limits);
}

ImageLoader::ImageLoader(Source source, std::shared_ptr<MainQueue> queue, Limits limits)
    : source_(std::move(source)), queue_(std::move(queue)), limits_(limits) {
    resizeQueue_.setObjectName(QStringLiteral("org.zentrovia.ImageResizeQueue"));
    resizeQueue_.setMaxThreadCount(resizeConcurrency);
}

ImageLoader::~ImageLoader() {
    resizeQueue_.clear();
    resizeQueue_.waitForDone();
}

std::optional<QImage> ImageLoader::thumbnail(const QByteArray& data) {
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    reader.setAllocationLimit(allocationLimitMegabytes);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > targetSize || size.height() > targetSize)) {
        // Formats that can decode straight to a smaller size do; the others are scaled after.
        reader.setScaledSize(size.scaled(targetSize, targetSize, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    if (image.width() > targetSize || image.height() > targetSize) {
        image = image.scaled(targetSize, targetSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

void ImageLoader::loadThumbnail(const Url& url, Completion completion) {
    const std::string key = url.string();
    const std::string file = url.lastPathComponent();
    if (auto image = cached(key)) {
        Logger::ui().debug("ImageLoader: Cache HIT for {}", file);
        completion(std::move(image), std::nullopt);
        return;
    }
    Logger::ui().debug("ImageLoader: Cache MISS for {}", file);
    {
        std::unique_lock lock(lock_);
        const auto found = completionHandlers_.find(key);
        Logger::ui().debug(">>> ImageLoader: Requesting download for {}. In-flight handlers: {}", file,
                           found == completionHandlers_.end() ? 0 : found->second.size());
        if (found != completionHandlers_.end()) {
            found->second.push_back(std::move(completion));
            lock.unlock();
            Logger::ui().debug("ImageLoader: Piggybacking request for {}.", file);
            return;
        }
        completionHandlers_[key].push_back(std::move(completion));
    }
    source_.loadData(url, [weak = weak_from_this(), url](std::optional<std::string> data, std::optional<FileError> error) {
        if (auto self = weak.lock()) self->downloaded(url, std::move(data), std::move(error));
    });
}

void ImageLoader::downloaded(const Url& url, std::optional<std::string> data, std::optional<FileError> error) {
    const std::string file = url.lastPathComponent();
    if (data && !error) {
        Logger::ui().debug(">>> RESIZE QUEUE: Adding resize for {}. Current resize queue size: {}", file,
                           resizeQueue_.activeThreadCount());
        // The loader is taken back only on the main thread: it must never go on a resize thread.
        resizeQueue_.start([weak = weak_from_this(), queue = queue_, url, bytes = QByteArray::fromStdString(*data),
                            file] {
            auto image = thumbnail(bytes);
            if (image) {
                Logger::ui().debug("ImageLoader: Resize success for {}.", file);
            } else {
                Logger::ui().debug("ImageLoader: Resize FAILED for {}.", file);
            }
            queue->post([weak, url, image = std::move(image)]() mutable {
                auto self = weak.lock();
                if (!self) return;
                if (image) {
                    self->store(url.string(), *image);
                    self->notifyHandlers(url, std::move(image), std::nullopt);
                } else {
                    self->notifyHandlers(url, std::nullopt, ImageLoaderError::resizeFailed());
                }
            });
        });
        return;
    }
    Logger::ui().debug("ImageLoader: Download failed. Error: {}", error ? error->description() : "nil");
    notifyHandlers(url, std::nullopt,
                   error ? std::optional(ImageLoaderError::downloadFailed(*error)) : std::nullopt);
}

void ImageLoader::notifyHandlers(const Url& url, std::optional<QImage> image, std::optional<ImageLoaderError> error) {
    std::vector<Completion> handlers;
    {
        std::lock_guard lock(lock_);
        if (auto found = completionHandlers_.find(url.string()); found != completionHandlers_.end()) {
            handlers = std::move(found->second);
            completionHandlers_.erase(found);
        }
    }
    Logger::ui().debug("ImageLoader: Notifying {} handlers for {}.", handlers.size(), url.lastPathComponent());
    queue_->post([handlers = std::move(handlers), image = std::move(image), error = std::move(error)] {
        for (const auto& handler : handlers) handler(image, error);
    });
}

void ImageLoader::cancelLoad(const Url& url) {
    Logger::ui().debug("ImageLoader: Requesting cancel for {}", url.lastPathComponent());
    source_.cancelLoad(url);
}

std::optional<QImage> ImageLoader::cached(const std::string& key) {
    std::lock_guard lock(cacheLock_);
    const auto found = cacheIndex_.find(key);
    if (found == cacheIndex_.end()) return std::nullopt;
    cacheOrder_.splice(cacheOrder_.begin(), cacheOrder_, found->second);
    return found->second->second;
}

void ImageLoader::store(const std::string& key, const QImage& image) {
    std::lock_guard lock(cacheLock_);
    if (bytesOf(image) > limits_.bytes || limits_.count == 0) return;
    if (auto found = cacheIndex_.find(key); found != cacheIndex_.end()) {
        cacheBytes_ -= bytesOf(found->second->second);
        cacheOrder_.erase(found->second);
        cacheIndex_.erase(found);
    }
    cacheOrder_.emplace_front(key, image);
    cacheIndex_[key] = cacheOrder_.begin();
    cacheBytes_ += bytesOf(image);
    while (cacheOrder_.size() > limits_.count || cacheBytes_ > limits_.bytes) {
        auto& last = cacheOrder_.back();
        cacheBytes_ -= bytesOf(last.second);
        cacheIndex_.erase(last.first);
        cacheOrder_.pop_back();
    }
}

std::size_t ImageLoader::cachedCount() const {
    std::lock_guard lock(cacheLock_);
    return cacheOrder_.size();
}

std::size_t ImageLoader::cachedBytes() const {
    std::lock_guard lock(cacheLock_);
    return cacheBytes_;
}

void ImageLoader::waitForResizes() { resizeQueue_.waitForDone(); }

}  // namespace orbilane
