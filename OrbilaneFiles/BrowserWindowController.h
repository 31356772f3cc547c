#pragma once
// The icon-grid browser: one folder of a FileSystem at a time as a grid of icons with
// thumbnails, a back/forward pair, a path bar, a sort menu, an icon-size slider, a status line
// and a busy indicator. It copies, moves, deletes, renames and creates folders through the file
// system, shows the items involved as busy meanwhile, and reports a batch's failures in one
// alert; it copies and pastes text/uri-list and takes drops. The choices (hidden files, folders
// first, icon size, thumbnails, sort) are settings shared by every such window.

#include "Files/FileSystem.h"
#include "OrbilaneFiles/BrowserWindow.h"
#include "OrbilaneFiles/IconItem.h"
#include "OrbilaneFiles/ImageLoader.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"

#include <QAbstractListModel>
#include <QCollator>
#include <QSortFilterProxyModel>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QMimeData;
class QProgressBar;
class QSlider;
class QToolButton;
class QHBoxLayout;
class QScrollArea;

namespace orbilane {

class IconCollectionView;
class IconItemPainter;
class LoadingWindowController;

enum class SortKey { none, name, date, size, extType };
const char* rawValue(SortKey key);
SortKey sortKeyFromRaw(const std::optional<std::string>& raw);

// The items of the shown folder, as delivered.
class FileItemModel : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;
    const std::vector<std::shared_ptr<FileItem>>& items() const { return items_; }
    void setItems(std::vector<std::shared_ptr<FileItem>> items);
    std::shared_ptr<FileItem> item(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    // The items as a URI list; none when one of them is busy.
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    // Repaints one row.
    void refresh(int row);

private:
    std::vector<std::shared_ptr<FileItem>> items_;
};

// The arranged items: filtered (hidden files) and sorted (folders first, then the sort key).
class ArrangedItems : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit ArrangedItems(QObject* parent = nullptr);
    bool showHidden = false;
    bool foldersFirst = true;
    SortKey sortKey = SortKey::name;
    bool ascending = true;
    void rearrange();

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    int compareNames(const FileItem& a, const FileItem& b) const;
    QCollator collator_;
};

class BrowserWindowController : public BrowserWindow {
    Q_OBJECT

public:
    static constexpr const char* showHiddenFilesKey = "org.zentrovia.OrbilaneBrowser.showHiddenFiles";
    static constexpr const char* foldersAlwaysFirstKey = "org.zentrovia.OrbilaneBrowser.foldersAlwaysFirst";
    static constexpr const char* iconsSizeKey = "org.zentrovia.OrbilaneBrowser.iconsSize";
    static constexpr const char* sortKeyKey = "org.zentrovia.OrbilaneBrowser.sortKey";
    static constexpr const char* sortAscendingKey = "org.zentrovia.OrbilaneBrowser.sortAscending";
    static constexpr const char* showThumbnailsKey = "org.zentrovia.OrbilaneBrowser.showThumbnails";
    static constexpr const char* framePrefix = "org.zentrovia.OrbilaneBrowser.window-";
    // Sort menu tags.
    enum SortTag { tagName = 0, tagDate = 1, tagSize = 2, tagExtension = 3, tagNone = 4, tagAscending = 10,
                   tagDescending = 11 };

    using AlertShower = std::function<void(const QString& message, const QString& informativeText,
                                           std::function<void()> dismissed)>;
    struct Environment {
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<ImageLoader> imageLoader;  // empty: one for the file system
        AlertShower alert;                         // empty: a warning message box
        std::function<bool(const Url&)> openUrl;   // empty: the desktop's handler
        std::shared_ptr<MainQueue> queue;          // empty: MainQueue::main()
    };

    BrowserWindowController(std::shared_ptr<FileSystem> fileSystem, Environment environment, QWidget* parent = nullptr);
    ~BrowserWindowController() override;

    // Shows the default place; call once, after construction.
    void windowDidLoad();

    // Navigation and state.
    void goTo(const Url& url, bool updateHistory);
    void goUp();
    void goBack();
    void goForward();
    void loadContents();
    const Url& url() const { return url_; }
    const std::vector<Url>& backHistory() const { return backHistory_; }
    const std::vector<Url>& forwardHistory() const { return forwardHistory_; }
    bool isLoadingContents() const { return isLoadingContents_; }

    // Settings.
    void toggleHiddenFiles();
    void toggleFoldersAlwaysFirst();
    void toggleThumbnails();
    void changeIconSize(int size);
    void changeSortOption(int tag);
    void setSortKey(SortKey key);
    void setAscending(bool ascending);
    bool isHiddenFilesVisible() const { return arranged_->showHidden; }
    bool isFoldersAlwaysFirst() const { return arranged_->foldersFirst; }
    bool isThumbnailsVisible() const { return thumbnails_; }
    int iconsSize() const { return iconsSize_; }
    SortKey sortKey() const { return arranged_->sortKey; }
    bool isAscending() const { return arranged_->ascending; }

    // File operations.
    std::vector<std::shared_ptr<FileOperation>> deleteFiles(const std::vector<std::shared_ptr<FileItem>>& items);
    std::vector<std::shared_ptr<FileOperation>> copyFiles(const std::vector<std::shared_ptr<FileItem>>& items,
                                                          const Url& folder);
    std::vector<std::shared_ptr<FileOperation>> moveFiles(const std::vector<std::shared_ptr<FileItem>>& items,
                                                          const Url& folder);
    std::shared_ptr<FileOperation> renameFile(const std::shared_ptr<FileItem>& item, const std::string& name);
    std::shared_ptr<FileOperation> openFile(const std::shared_ptr<FileItem>& item);
    void createFolder();
    void deleteSelectedFiles();
    void startEditing(const Url& url);
    // The alert's text for failed operations; empty when none failed (cancelled ones do not count).
    QString errorText(const std::vector<std::shared_ptr<FileOperation>>& operations) const;

    // Grid actions.
    void open();
    void copy();
    void paste();
    bool pasteFileItems(const QMimeData* data);
    void selectUrls(const std::vector<Url>& urls);
    // Drops: what a drop at this row (or none: the empty area) would do, and doing it.
    Qt::DropAction validateDrop(const QMimeData* data, std::optional<int> row, Qt::KeyboardModifiers modifiers) const;
    bool acceptDrop(const QMimeData* data, std::optional<int> row, Qt::KeyboardModifiers modifiers);
    // What a drag of the items carries: their URLs, and for one remote file the file itself,
    // downloaded when a receiver asks; none when an item is busy.
    QMimeData* dragData(const std::vector<std::shared_ptr<FileItem>>& items);
    // Dragging items out to a folder: starts their copies there and names what will appear.
    std::vector<std::string> namesOfPromisedFiles(const std::vector<std::shared_ptr<FileItem>>& items,
                                                  const Url& dropFolder);

    // What the window shows, for tests and screenshots.
    IconCollectionView* collectionView() const { return view_; }
    ArrangedItems* arrangedItems() const { return arranged_; }
    FileItemModel* itemModel() const { return model_; }
    QString statusText() const;
    QStringList pathTitles() const;
    bool isBusyIndicatorRunning() const;
    bool canGoBack() const;
    bool canGoForward() const;
    std::shared_ptr<FileItem> arrangedItem(int row) const;
    std::optional<int> arrangedRow(const Url& url) const;
    std::vector<std::shared_ptr<FileItem>> selectedItems() const;
    const std::set<std::string>& busyUrls() const { return busyUrls_; }
    std::shared_ptr<IconItem> iconItemFor(const QModelIndex& index) const;
    std::size_t pendingOperations() const { return pending_; }
    QSize cellSize() const;

    static std::string frameName(const std::string& fileSystemName);

private:
    class Bridge;
    void buildWindow();
    void setItems(std::vector<std::shared_ptr<FileItem>> items);
    void updateBusyItems();
    void updateWindowTitle();
    void updateIconsSize();
    void updateStatusInfo();
    void updatePathControl();
    void updateProgress();
    void updateFilter();
    void updateSorting();
    void updateSortMenuState();
    void updateHistoryButtons();
    void reloadCells();
    void updateVisibleCells();

    std::shared_ptr<FileItem> itemWithUrl(const Url& url) const;
    void reloadItem(const Url& url);
    void refreshItem(const Url& url);
    void setBusyUrl(const Url& url, bool reload);
    void resetBusyUrl(const Url& url, bool reload);
    void addNewFileItem(const Url& url, bool reload);
    void removeFileItem(const Url& url, bool reload);
    void removeDeletedItems();
    void handleErrors(const std::vector<std::shared_ptr<FileOperation>>& operations);
    void fileSystemWillAddFile(const Url& url, const std::shared_ptr<FileOperation>& operation);
    void iconItemDidChangeName(IconItem& item, const std::string& name);

    // Runs `settle` on the main thread once `operation` has finished; counts for the indicator.
    void whenFinished(const std::shared_ptr<FileOperation>& operation, std::function<void()> settle);
    using Settle = std::function<void(const FileOperation&)>;
    std::vector<std::shared_ptr<FileOperation>> batch(std::vector<std::shared_ptr<FileOperation>> operations,
                                                      Settle settle);
    Url targetIn(const Url& folder, const Url& item) const;
    std::vector<std::shared_ptr<FileItem>> readItems(const QMimeData* data) const;
    std::optional<Url> dropDestination(std::optional<int> row) const;

    std::shared_ptr<FileSystem> fileSystem_;
    Environment env_;
    std::shared_ptr<ImageLoader> imageLoader_;
    std::shared_ptr<Bridge> bridge_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    FileItemModel* model_ = nullptr;
    ArrangedItems* arranged_ = nullptr;
    IconItemPainter* painter_ = nullptr;
    IconCollectionView* view_ = nullptr;
    QToolButton* back_ = nullptr;
    QToolButton* forward_ = nullptr;
    QWidget* pathBar_ = nullptr;
    QHBoxLayout* pathLayout_ = nullptr;
    QScrollArea* pathScroll_ = nullptr;
    QToolButton* sortButton_ = nullptr;
    QSlider* slider_ = nullptr;
    QLabel* status_ = nullptr;
    QProgressBar* progress_ = nullptr;

    Url url_;
    std::vector<Url> backHistory_;
    std::vector<Url> forwardHistory_;
    std::set<std::string> busyUrls_;
    // Items shown for files an operation is about to make; only these go when it fails.
    std::set<std::string> placeholders_;
    std::optional<std::int64_t> freeSpace_;
    bool isLoadingContents_ = false;
    bool thumbnails_ = true;
    int iconsSize_ = 48;
    std::size_t pending_ = 0;
    std::map<std::string, std::shared_ptr<IconItem>> iconItems_;
    QStringList pathTitles_;
    std::vector<Url> pathUrls_;
};

}  // namespace orbilane
