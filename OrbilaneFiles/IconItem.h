#pragma once
// The controller of one visible cell of the icon grid: the file it shows, and for an image file
// a thumbnail in place of the icon. A failed download is tried again every 5 s while the cell
// shows the same file; every late answer is checked against the file shown now. Main thread.

#include "Files/FileItem.h"
#include "OrbilaneFiles/ImageLoader.h"
#include "Platform/MainQueue.h"

#include <QImage>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class IconItem;

class IconItemDelegate {
public:
    virtual ~IconItemDelegate() = default;
    virtual void iconItemDidChangeName(IconItem& item, const std::string& name) = 0;
};

class IconItem : public std::enable_shared_from_this<IconItem> {
public:
    static constexpr std::int64_t maxThumbnailFileSize = 52428800;
    static constexpr std::chrono::seconds retryDelay{5};
    static const std::vector<std::string>& imageExtensions();

    explicit IconItem(std::shared_ptr<MainQueue> queue = nullptr);
    ~IconItem();

    std::weak_ptr<IconItemDelegate> delegate;
    std::weak_ptr<ImageLoader> imageLoader;
    bool showThumbnails = true;
    // Runs after anything the cell shows changed.
    std::function<void()> onChanged;

    const std::shared_ptr<FileItem>& fileItem() const { return fileItem_; }
    void setFileItem(std::shared_ptr<FileItem> item);

    // What the cell shows.
    const std::optional<QImage>& thumbnail() const { return thumbnail_; }
    QString label() const { return label_; }
    bool isHiddenItem() const { return hidden_; }
    bool isBusy() const { return busy_; }
    const std::optional<Url>& currentLoadingUrl() const { return currentLoadingUrl_; }
    bool retryPending() const { return retryTimer_ != nullptr; }

    // A rename typed into the cell: told to the delegate when the name changed.
    void labelTextDidChange(const std::string& name);

private:
    void loadThumbnail(const std::shared_ptr<FileItem>& item);
    void scheduleRetry(const std::shared_ptr<FileItem>& item);
    void thumbnailLoaded(const Url& requested, std::optional<QImage> image, std::optional<ImageLoaderError> error);
    void cancelRetry();
    void changed();

    std::shared_ptr<MainQueue> queue_;
    std::shared_ptr<FileItem> fileItem_;
    std::optional<Url> currentLoadingUrl_;
    std::shared_ptr<ScheduledCall> retryTimer_;
    std::optional<QImage> thumbnail_;
    QString label_;
    bool hidden_ = false;
    bool busy_ = false;
};

}  // namespace orbilane
