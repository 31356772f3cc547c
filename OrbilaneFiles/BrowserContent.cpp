#include "OrbilaneFiles/BrowserContent.h"

#include "Platform/Log.h"

#include <QListWidget>
#include <QPointer>

namespace orbilane {

namespace {

// Until the phone's browser view is in, the window lists the folder: a name per line, folders
// opened with a double click.
class FolderListContent final : public BrowserContent {
public:
    explicit FolderListContent(std::shared_ptr<FileSystem> fileSystem)
        : fileSystem_(std::move(fileSystem)), list_(new QListWidget) {
        list_->setObjectName(QStringLiteral("folderList"));
        QObject::connect(list_, &QListWidget::itemActivated, list_, [this](QListWidgetItem* item) {
            const auto url = Url::parse(item->data(Qt::UserRole).toString().toStdString());
            if (url && url->hasDirectoryPath()) show(*url);
        });
        show(fileSystem_->defaultPlace().url);
    }

    QWidget* widget() override { return list_; }
    void willClose() override { closed_ = true; }

private:
    void show(const Url& folder) {
        QPointer<QListWidget> list = list_;
        fileSystem_->load(folder, [list](Result<FileSystem::Items, FileError> items, std::optional<std::int64_t>) {
            if (!list) return;
            list->clear();
            if (!items) {
                Logger::filesystem().error("Listing failed: {}", items.error().description());
                return;
            }
            for (const auto& item : *items) {
                auto* row = new QListWidgetItem(QString::fromStdString(item->name()), list);
                row->setData(Qt::UserRole, QString::fromStdString(item->url().string()));
            }
        });
    }

    std::shared_ptr<FileSystem> fileSystem_;
    QListWidget* list_;
    bool closed_ = false;
};

}  // namespace

BrowserContentFactory androidBrowserContent() {
    return [](std::shared_ptr<FileSystem> fileSystem) -> std::unique_ptr<BrowserContent> {
        return std::make_unique<FolderListContent>(std::move(fileSystem));
    };
}

}  // namespace orbilane
