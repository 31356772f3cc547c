#include "OrbilaneFiles/IconItem.h"

#include "Platform/Log.h"

#include <algorithm>
#include <cctype>

namespace orbilane {

const std::vector<std::string>& IconItem::imageExtensions() {
    static const std::vector<std::string> extensions{"jpg", "jpeg", "png", "heic", "gif", "bmp", "webp"};
    return extensions;
}

IconItem::IconItem(std::shared_ptr<MainQueue> queue) : queue_(queue ? std::move(queue) : MainQueue::main()) {}

IconItem::~IconItem() { cancelRetry(); }

void IconItem::cancelRetry() {
    if (retryTimer_) retryTimer_->cancel();
    retryTimer_.reset();
}

void IconItem::changed() {
    if (onChanged) onChanged();
}

void IconItem::setFileItem(std::shared_ptr<FileItem> item) {
    auto previous = std::move(fileItem_);
    fileItem_ = std::move(item);
    cancelRetry();
    auto loader = imageLoader.lock();
    if (previous && (!fileItem_ || !(previous->url() == fileItem_->url())) && loader) loader->cancelLoad(previous->url());
    if (currentLoadingUrl_ && loader) loader->cancelLoad(*currentLoadingUrl_);
    Logger::ui().debug("IconItem fileItem.didSet: {}", fileItem_ ? fileItem_->name() : "nil");
    currentLoadingUrl_.reset();
    thumbnail_.reset();

    if (!fileItem_ || fileItem_->isDeleted()) {
        label_.clear();
        hidden_ = false;
        busy_ = false;
        changed();
        return;
    }
    label_ = QString::fromStdString(fileItem_->name());
    hidden_ = fileItem_->isHidden();
    busy_ = fileItem_->isBusy();
    changed();

    std::string extension = fileItem_->url().pathExtension();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto& images = imageExtensions();
    if (!showThumbnails || std::find(images.begin(), images.end(), extension) == images.end() ||
        fileItem_->isDirectory()) {
        return;
    }
    const auto size = fileItem_->fileSize();
    if (size <= 0) {
        Logger::ui().debug("IconItem: Skipping thumbnail for {} (size 0)", fileItem_->name());
    } else if (size <= maxThumbnailFileSize) {
        Logger::ui().debug("IconItem: Requesting thumbnail for {}", fileItem_->name());
        loadThumbnail(fileItem_);
    } else {
        Logger::ui().debug("IconItem: Skipping thumbnail for {} (size {} exceeds limit)", fileItem_->name(), size);
    }
}

void IconItem::loadThumbnail(const std::shared_ptr<FileItem>& item) {
    const Url url = item->url();
    currentLoadingUrl_ = url;
    cancelRetry();
    Logger::ui().debug("IconItem loadThumbnail: Loading data for {}", url.lastPathComponent());
    auto loader = imageLoader.lock();
    if (!loader) return;
    loader->loadThumbnail(url, [weak = weak_from_this(), url](std::optional<QImage> image,
                                                              std::optional<ImageLoaderError> error) {
        auto self = weak.lock();
        if (!self) {
            Logger::ui().debug("IconItem loadThumbnail completion: self is nil.\n    Request was for {}.",
                               url.lastPathComponent());
            return;
        }
        self->thumbnailLoaded(url, std::move(image), std::move(error));
    });
}

void IconItem::thumbnailLoaded(const Url& requested, std::optional<QImage> image,
                               std::optional<ImageLoaderError> error) {
    if (!currentLoadingUrl_ || !(*currentLoadingUrl_ == requested)) {
        Logger::ui().debug(
            "IconItem loadThumbnail completion: Stale request. Call reused.\n    Loaded {} but current is\n        {}.",
            requested.lastPathComponent(), currentLoadingUrl_ ? currentLoadingUrl_->lastPathComponent() : "nil");
        return;
    }
    currentLoadingUrl_.reset();
    const std::string file = requested.lastPathComponent();
    if (image) {
        Logger::ui().debug("IconItem loadThumbnail success: Set thumbnail for {}", file);
        thumbnail_ = std::move(image);
        changed();
    } else if (error && error->kind == ImageLoaderError::Kind::downloadFailed) {
        Logger::ui().debug("IconItem loadThumbnail FAILED (Retryable) for {}. Scheduling retry.\nError: {}", file,
                           error->cause ? error->cause->description() : "nil");
        if (fileItem_) scheduleRetry(fileItem_);
    } else if (error) {
        Logger::ui().debug("IconItem loadThumbnail FAILED (Non-retryable) for {}.\nError: {}", file,
                           "The thumbnail could not be made");
    } else {
        Logger::ui().debug("IconItem loadThumbnail cancelled for {}", file);
    }
}

void IconItem::scheduleRetry(const std::shared_ptr<FileItem>& item) {
    cancelRetry();
    retryTimer_ = queue_->postAfter(retryDelay, [weak = weak_from_this(), url = item->url()] {
        auto self = weak.lock();
        if (!self) return;
        self->retryTimer_.reset();
        if (self->fileItem_ && self->fileItem_->url() == url) {
            Logger::ui().debug("IconItem: Retry timer fired. Retrying load for {}.", self->fileItem_->name());
            self->loadThumbnail(self->fileItem_);
        } else {
            Logger::ui().debug("IconItem: Retry timer fired, but cell was reused. Cancelling retry.");
        }
    });
}

void IconItem::labelTextDidChange(const std::string& name) {
    if (auto target = delegate.lock()) target->iconItemDidChangeName(*this, name);
}

}  // namespace orbilane
