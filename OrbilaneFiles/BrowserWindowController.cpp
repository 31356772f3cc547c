#include "OrbilaneFiles/BrowserWindowController.h"

#include "Files/BackgroundWork.h"
#include "OrbilaneFiles/FilesApp.h"
#include "OrbilaneFiles/IconItemView.h"
#include "Platform/Log.h"
#include "UI/Browser/FilePromiseMimeData.h"
#include "UI/Controllers/LoadingWindowController.h"
#include "UI/Views/PeerLine.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QStyle>
#include <QVBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QSlider>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include <fstream>
#include <sstream>

namespace orbilane {

// The grid's own drags also carry the items' URLs under a type of our own: a drop on the grid
// reads those, and never asks a remote file's promise to download.
constexpr const char* ownUrlsType = "application/x-orbilane-file-urls";

const char* rawValue(SortKey key) {
    switch (key) {
        case SortKey::none: return "none";
        case SortKey::name: return "name";
        case SortKey::date: return "date";
        case SortKey::size: return "size";
        case SortKey::extType: return "extType";
    }
    return "name";
}

SortKey sortKeyFromRaw(const std::optional<std::string>& raw) {
    if (!raw) return SortKey::name;
    for (auto key : {SortKey::none, SortKey::name, SortKey::date, SortKey::size, SortKey::extType}) {
        if (*raw == rawValue(key)) return key;
    }
    return SortKey::name;
}

// ---- Model

void FileItemModel::setItems(std::vector<std::shared_ptr<FileItem>> items) {
    beginResetModel();
    items_ = std::move(items);
    endResetModel();
}

std::shared_ptr<FileItem> FileItemModel::item(int row) const {
    if (row < 0 || row >= static_cast<int>(items_.size())) return nullptr;
    return items_[static_cast<std::size_t>(row)];
}

int FileItemModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant FileItemModel::data(const QModelIndex& index, int role) const {
    const auto file = item(index.row());
    if (!file) return {};
    if (role == Qt::DisplayRole || role == Qt::EditRole) return QString::fromStdString(file->name());
    if (role == Qt::ToolTipRole) return QString::fromStdString(file->name());
    return {};
}

Qt::ItemFlags FileItemModel::flags(const QModelIndex& index) const {
    const auto file = item(index.row());
    if (!file) return Qt::ItemIsDropEnabled;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsDragEnabled;
    // Busy and deleted items take no part in a selection.
    if (!file->isBusy() && !file->isDeleted()) flags |= Qt::ItemIsSelectable;
    if (file->canModify()) flags |= Qt::ItemIsEditable;
    if (file->isDirectory()) flags |= Qt::ItemIsDropEnabled;
    return flags;
}

QStringList FileItemModel::mimeTypes() const { return {QString::fromLatin1(FileItem::uriListType)}; }

QMimeData* FileItemModel::mimeData(const QModelIndexList& indexes) const {
    std::string list;
    for (const auto& index : indexes) {
        const auto file = item(index.row());
        if (!file) continue;
        if (file->isBusy()) return nullptr;
        list += *file->pasteboardValue(FileItem::uriListType);
    }
    if (list.empty()) return nullptr;
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(FileItem::uriListType), QByteArray::fromStdString(list));
    data->setData(QString::fromLatin1(ownUrlsType), QByteArray::fromStdString(list));
    return data;
}

void FileItemModel::refresh(int row) {
    if (row < 0 || row >= rowCount()) return;
    emit dataChanged(index(row), index(row));
}

namespace {

class RemoteDragData final : public FilePromiseMimeData {
public:
    RemoteDragData(std::string name, Download download, QByteArray ownUrls)
        : FilePromiseMimeData(std::move(name), false, std::move(download)), ownUrls_(std::move(ownUrls)) {}
    QStringList formats() const override { return FilePromiseMimeData::formats() << QString::fromLatin1(ownUrlsType); }
    bool hasFormat(const QString& type) const override { return formats().contains(type); }

protected:
    QVariant retrieveData(const QString& type, QMetaType metaType) const override {
        if (type == QLatin1String(ownUrlsType)) return ownUrls_;
        return FilePromiseMimeData::retrieveData(type, metaType);
    }

private:
    QByteArray ownUrls_;
};

}  // namespace

// ---- Arranged items

ArrangedItems::ArrangedItems(QObject* parent) : QSortFilterProxyModel(parent) {
    collator_.setCaseSensitivity(Qt::CaseInsensitive);
    collator_.setNumericMode(true);
    setDynamicSortFilter(false);
}

void ArrangedItems::rearrange() {
    invalidate();
    sort(0, Qt::AscendingOrder);
}

bool ArrangedItems::filterAcceptsRow(int row, const QModelIndex&) const {
    auto* model = static_cast<FileItemModel*>(sourceModel());
    const auto file = model ? model->item(row) : nullptr;
    return file && (showHidden || !file->isHidden());
}

int ArrangedItems::compareNames(const FileItem& a, const FileItem& b) const {
    return collator_.compare(QString::fromStdString(a.name()), QString::fromStdString(b.name()));
}

bool ArrangedItems::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    auto* model = static_cast<FileItemModel*>(sourceModel());
    const auto a = model->item(left.row());
    const auto b = model->item(right.row());
    if (!a || !b) return left.row() < right.row();
    if (foldersFirst && a->isDirectory() != b->isDirectory()) return a->isDirectory();
    int order = 0;
    switch (sortKey) {
        case SortKey::none:
            break;
        case SortKey::name:
            order = compareNames(*a, *b);
            break;
        case SortKey::date: {
            const auto da = a->modate().value_or(FileItem::Date{});
            const auto db = b->modate().value_or(FileItem::Date{});
            order = da < db ? -1 : (db < da ? 1 : 0);
            break;
        }
        case SortKey::size:
            order = a->fileSize() < b->fileSize() ? -1 : (b->fileSize() < a->fileSize() ? 1 : 0);
            break;
        case SortKey::extType:
            order = collator_.compare(QString::fromStdString(a->ext()), QString::fromStdString(b->ext()));
            break;
    }
    if (order != 0) return ascending ? order < 0 : order > 0;
    // Ties of date, size and type go by name, always ascending.
    if (sortKey == SortKey::date || sortKey == SortKey::size || sortKey == SortKey::extType) {
        const int names = compareNames(*a, *b);
        if (names != 0) return names < 0;
    }
    return left.row() < right.row();
}

// ---- Delegates seen by the file system and the cells, which hold them weakly

class BrowserWindowController::Bridge final : public FileSystemDelegate, public IconItemDelegate {
public:
    explicit Bridge(BrowserWindowController* owner) : owner(owner) {}
    void fileSystemWillAddFile(FileSystem&, const Url& url, const std::shared_ptr<FileOperation>& operation) override {
        if (owner) owner->fileSystemWillAddFile(url, operation);
    }
    void iconItemDidChangeName(IconItem& item, const std::string& name) override {
        if (owner) owner->iconItemDidChangeName(item, name);
    }
    BrowserWindowController* owner;
};

// ---- Window

std::string BrowserWindowController::frameName(const std::string& fileSystemName) {
    return framePrefix + BrowserWindow::percentEncodedName(fileSystemName);
}

namespace {

ImageLoader::Source localSource(std::shared_ptr<MainQueue> queue) {
    ImageLoader::Source source;
    source.loadData = [queue](const Url& url, ImageLoader::DataHandler handler) {
        BackgroundWork::start([queue, path = url.filePath(), url, handler = std::move(handler)]() mutable {
            std::ifstream in(path, std::ios::binary);
            std::optional<std::string> data;
            std::optional<FileError> error;
            if (!in) {
                error = FileError::posix(errno ? errno : EIO, url);
            } else {
                std::ostringstream bytes;
                bytes << in.rdbuf();
                data = bytes.str();
            }
            queue->post([handler = std::move(handler), data = std::move(data), error = std::move(error)]() mutable {
                handler(std::move(data), std::move(error));
            });
        });
    };
    source.cancelLoad = [](const Url&) {};
    return source;
}

}  // namespace

BrowserWindowController::BrowserWindowController(std::shared_ptr<FileSystem> fileSystem, Environment environment,
                                                 QWidget* parent)
    : BrowserWindow(QString::fromStdString(fileSystem->name()), QSize(900, 600), environment.defaults,
                    frameName(fileSystem->name()), parent),
      fileSystem_(std::move(fileSystem)),
      env_(std::move(environment)),
      bridge_(std::make_shared<Bridge>(this)) {
    if (!env_.queue) env_.queue = MainQueue::main();
    if (!env_.alert) env_.alert = showWarningAlert;
    if (!env_.openUrl) {
        env_.openUrl = [](const Url& url) {
            return QDesktopServices::openUrl(QUrl(QString::fromStdString(url.string())));
        };
    }
    imageLoader_ = env_.imageLoader;
    if (!imageLoader_) {
        if (auto sftp = std::dynamic_pointer_cast<SftpFileSystem>(fileSystem_)) {
            imageLoader_ = ImageLoader::create(ImageLoader::sourceFor(sftp), env_.queue);
        } else {
            imageLoader_ = ImageLoader::create(localSource(env_.queue), env_.queue);
        }
    }
    fileSystem_->setDelegate(bridge_);
    auto& defaults = env_.defaults;
    url_ = fileSystem_->rootUrl();
    model_ = new FileItemModel(this);
    arranged_ = new ArrangedItems(this);
    arranged_->setSourceModel(model_);
    arranged_->showHidden = defaults ? defaults->boolean(showHiddenFilesKey).value_or(false) : false;
    arranged_->foldersFirst = defaults ? defaults->boolean(foldersAlwaysFirstKey).value_or(true) : true;
    iconsSize_ = static_cast<int>(defaults ? defaults->integer(iconsSizeKey).value_or(48) : 48);
    iconsSize_ = std::clamp(iconsSize_, 16, 512);
    thumbnails_ = defaults ? defaults->boolean(showThumbnailsKey).value_or(true) : true;
    // A fresh setting is "none"; a stored text that is no key reads as name.
    const auto storedKey = defaults ? defaults->string(sortKeyKey) : std::nullopt;
    arranged_->sortKey = storedKey ? sortKeyFromRaw(storedKey) : SortKey::none;
    arranged_->ascending = defaults ? defaults->boolean(sortAscendingKey).value_or(true) : true;
    buildWindow();
}

BrowserWindowController::~BrowserWindowController() {
    *alive_ = false;
    bridge_->owner = nullptr;
    iconItems_.clear();
}

void BrowserWindowController::buildWindow() {
    auto* toolbar = addToolBar(tr("Navigation"));
    toolbar->setObjectName(QStringLiteral("browserToolbar"));
    toolbar->setMovable(false);
    back_ = new QToolButton;
    back_->setIcon(QIcon::fromTheme(QStringLiteral("go-previous"), style()->standardIcon(QStyle::SP_ArrowBack)));
    back_->setToolTip(tr("Back"));
    back_->setText(tr("Back"));
    connect(back_, &QToolButton::clicked, this, [this] { goBack(); });
    forward_ = new QToolButton;
    forward_->setIcon(QIcon::fromTheme(QStringLiteral("go-next"), style()->standardIcon(QStyle::SP_ArrowForward)));
    forward_->setToolTip(tr("Forward"));
    forward_->setText(tr("Forward"));
    connect(forward_, &QToolButton::clicked, this, [this] { goForward(); });
    toolbar->addWidget(back_);
    toolbar->addWidget(forward_);
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    // The path bar is a row of its own above the grid: a deep folder must not push the
    // toolbar's controls out of sight.
    pathBar_ = new QWidget;
    pathBar_->setObjectName(QStringLiteral("pathBar"));
    pathLayout_ = new QHBoxLayout(pathBar_);
    pathLayout_->setContentsMargins(6, 2, 6, 2);
    pathLayout_->setSpacing(2);
    // A deep path scrolls instead of widening the window; its end stays in sight.
    pathScroll_ = new QScrollArea;
    pathScroll_->setWidget(pathBar_);
    pathScroll_->setWidgetResizable(true);
    pathScroll_->setFrameShape(QFrame::NoFrame);
    pathScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pathScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* pathScrollBar = pathScroll_->horizontalScrollBar();
    connect(pathScrollBar, &QScrollBar::rangeChanged, pathScrollBar,
            [pathScrollBar](int, int maximum) { pathScrollBar->setValue(maximum); });
    sortButton_ = new QToolButton;
    sortButton_->setText(tr("Sort"));
    sortButton_->setIcon(QIcon::fromTheme(QStringLiteral("view-sort-ascending")));
    sortButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    sortButton_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(sortButton_);
    const std::pair<int, QString> entries[] = {{tagName, tr("Name")},          {tagDate, tr("Date Modified")},
                                               {tagSize, tr("Size")},          {tagExtension, tr("Kind")},
                                               {tagNone, tr("None")},          {-1, {}},
                                               {tagAscending, tr("Ascending")}, {tagDescending, tr("Descending")}};
    for (const auto& [tag, text] : entries) {
        if (tag < 0) {
            menu->addSeparator();
            continue;
        }
        auto* action = menu->addAction(text);
        action->setCheckable(true);
        action->setData(tag);
        connect(action, &QAction::triggered, this, [this, tag = tag] { changeSortOption(tag); });
    }
    sortButton_->setMenu(menu);
    toolbar->addWidget(sortButton_);
    slider_ = new QSlider(Qt::Horizontal);
    slider_->setRange(16, 256);
    slider_->setFixedWidth(120);
    slider_->setToolTip(tr("Icon size"));
    connect(slider_, &QSlider::valueChanged, this, [this](int value) { changeIconSize(value); });
    toolbar->addWidget(slider_);

    painter_ = new IconItemPainter([this](const QModelIndex& index) { return iconItemFor(index); }, this);
    view_ = new IconCollectionView(painter_);
    view_->setObjectName(QStringLiteral("iconGrid"));
    view_->setModel(arranged_);
    auto* central = new QWidget;
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(pathScroll_);
    column->addWidget(view_, 1);
    setCentralWidget(central);
    view_->onVisibleCellsChanged = [this] { updateVisibleCells(); };
    view_->dragData = [this] { return dragData(selectedItems()); };
    view_->onDoubleClick = [this](const QModelIndex& index) {
        const auto file = arrangedItem(index.row());
        if (!file || file->isBusy()) return;
        if (file->isDirectory()) {
            goTo(file->url(), true);
        } else if (fileSystem_->canOpenFile(*file)) {
            openFile(file);
        }
    };
    view_->onLabelClick = [this](const QModelIndex& index) {
        const auto selected = view_->selectionModel()->selectedIndexes();
        const auto file = arrangedItem(index.row());
        if (selected.size() == 1 && selected.front() == index && file && file->canModify()) view_->edit(index);
    };
    view_->validateDrop = [this](const QMimeData* data, const QPoint& at, Qt::KeyboardModifiers modifiers) {
        const QModelIndex index = view_->indexAt(at);
        return validateDrop(data, index.isValid() ? std::optional(index.row()) : std::nullopt, modifiers);
    };
    view_->acceptDrop = [this](const QMimeData* data, const QPoint& at, Qt::KeyboardModifiers modifiers) {
        const QModelIndex index = view_->indexAt(at);
        return acceptDrop(data, index.isValid() ? std::optional(index.row()) : std::nullopt, modifiers);
    };
    painter_->onRename = [this](const QModelIndex& index, const QString& text) {
        const auto file = arrangedItem(index.row());
        if (!file) return;
        auto cell = iconItemFor(index);
        if (cell && text != cell->label()) cell->labelTextDidChange(text.toStdString());
    };
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        updateStatusInfo();
        updatePathControl();
    });

    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("statusLine"));
    progress_ = new QProgressBar;
    progress_->setRange(0, 1);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(80);
    progress_->setMaximumHeight(12);
    statusBar()->addWidget(status_, 1);
    statusBar()->addPermanentWidget(progress_);

    // The grid's own keys and actions.
    auto addShortcut = [this](const QKeySequence& keys, auto slot) {
        auto* action = new QAction(this);
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, slot);
        addAction(action);
        return action;
    };
    addShortcut(QKeySequence::Copy, [this] { copy(); });
    addShortcut(QKeySequence::Paste, [this] { paste(); });
    addShortcut(QKeySequence::Delete, [this] { deleteSelectedFiles(); });
    addShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N), [this] { createFolder(); });
    addShortcut(QKeySequence(Qt::ALT | Qt::Key_Up), [this] { goUp(); });
    addShortcut(QKeySequence::Back, [this] { goBack(); });
    addShortcut(QKeySequence::Forward, [this] { goForward(); });
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), [this] { toggleHiddenFiles(); });
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), [this] { open(); });
    addShortcut(QKeySequence(Qt::Key_Return), [this] { open(); });
}

void BrowserWindowController::windowDidLoad() {
    Logger::ui().debug("===BrowserWindowController loaded===");
    placeWindow();
    updateFilter();
    updateSorting();
    updateIconsSize();
    updateStatusInfo();
    updateSortMenuState();
    goTo(fileSystem_->defaultPlace().url, false);
}

// ---- Navigation

void BrowserWindowController::goTo(const Url& url, bool updateHistory) {
    if (!fileSystem_->isOwn(url) || !url.hasDirectoryPath()) return;
    if (updateHistory) {
        backHistory_.push_back(url_);
        forwardHistory_.clear();
    }
    url_ = url;
    updateHistoryButtons();
    loadContents();
    updateWindowTitle();
    updatePathControl();
}

void BrowserWindowController::goUp() {
    if (fileSystem_->isUnderRoot(url_)) goTo(url_.deletingLastPathComponent(), true);
}

void BrowserWindowController::goBack() {
    if (backHistory_.empty()) return;
    const Url target = backHistory_.back();
    backHistory_.pop_back();
    forwardHistory_.push_back(url_);
    goTo(target, false);
}

void BrowserWindowController::goForward() {
    if (forwardHistory_.empty()) return;
    const Url target = forwardHistory_.back();
    forwardHistory_.pop_back();
    backHistory_.push_back(url_);
    goTo(target, false);
}

bool BrowserWindowController::canGoBack() const { return back_->isEnabled(); }
bool BrowserWindowController::canGoForward() const { return forward_->isEnabled(); }

void BrowserWindowController::updateHistoryButtons() {
    back_->setEnabled(!backHistory_.empty());
    forward_->setEnabled(!forwardHistory_.empty());
}

void BrowserWindowController::loadContents() {
    isLoadingContents_ = true;
    setItems({});
    updateProgress();
    updateStatusInfo();
    const Url folder = url_;
    fileSystem_->load(folder, [alive = std::weak_ptr<bool>(alive_), this, folder](
                                  Result<FileSystem::Items, FileError> items, std::optional<std::int64_t> space) {
        if (!alive.lock()) return;
        // An answer for a folder left meanwhile is not shown.
        if (!(folder == url_)) return;
        isLoadingContents_ = false;
        updateProgress();
        if (!items) {
            Logger::ui().error("Failed to load items from [{}] with error: {}", folder.string(),
                               items.error().description());
            return;
        }
        freeSpace_ = space;
        setItems(std::move(*items));
        updateStatusInfo();
    });
}

// ---- Items

void BrowserWindowController::setItems(std::vector<std::shared_ptr<FileItem>> items) {
    std::vector<std::shared_ptr<FileItem>> list = std::move(items);
    model_->setItems(std::move(list));
    updateBusyItems();
    arranged_->rearrange();
    reloadCells();
}

void BrowserWindowController::updateBusyItems() {
    if (isLoadingContents_) return;
    auto items = model_->items();
    bool added = false;
    for (const auto& file : items) {
        if (busyUrls_.count(file->url().string())) file->setDynamicFlags(file->dynamicFlags() | FileItemFlags::isBusy);
    }
    for (const auto& busy : busyUrls_) {
        const auto url = Url::parse(busy);
        if (!url || itemWithUrl(*url) || !(url->deletingLastPathComponent() == url_)) continue;
        auto file = FileItem::fromUrl(*url);
        file->setDynamicFlags(FileItemFlags::isBusy);
        items.push_back(std::move(file));
        added = true;
    }
    if (added) model_->setItems(std::move(items));
}

std::shared_ptr<FileItem> BrowserWindowController::itemWithUrl(const Url& url) const {
    for (const auto& file : model_->items()) {
        if (file->url() == url) return file;
    }
    return nullptr;
}

std::shared_ptr<FileItem> BrowserWindowController::arrangedItem(int row) const {
    if (row < 0 || row >= arranged_->rowCount()) return nullptr;
    return model_->item(arranged_->mapToSource(arranged_->index(row, 0)).row());
}

std::optional<int> BrowserWindowController::arrangedRow(const Url& url) const {
    for (int row = 0; row < arranged_->rowCount(); ++row) {
        if (arrangedItem(row)->url() == url) return row;
    }
    return std::nullopt;
}

void BrowserWindowController::reloadItem(const Url& url) {
    const auto& items = model_->items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i]->url() == url) {
            if (auto cell = iconItems_.find(url.string()); cell != iconItems_.end()) cell->second->setFileItem(items[i]);
            model_->refresh(static_cast<int>(i));
            return;
        }
    }
}

void BrowserWindowController::refreshItem(const Url& url) {
    auto items = model_->items();
    for (auto& entry : items) {
        if (entry->url() == url) {
            // A placeholder was made before its file existed: read it again now that it does.
            auto fresh = FileItem::fromUrl(url);
            fresh->setDynamicFlags(entry->dynamicFlags());
            entry = std::move(fresh);
            setItems(std::move(items));
            return;
        }
    }
}

void BrowserWindowController::setBusyUrl(const Url& url, bool reload) {
    busyUrls_.insert(url.string());
    if (auto file = itemWithUrl(url)) {
        file->setDynamicFlags(file->dynamicFlags() | FileItemFlags::isBusy);
        if (reload) reloadItem(url);
    }
}

void BrowserWindowController::resetBusyUrl(const Url& url, bool reload) {
    busyUrls_.erase(url.string());
    if (auto file = itemWithUrl(url)) {
        file->setDynamicFlags(file->dynamicFlags() & ~FileItemFlags::isBusy);
        if (reload) reloadItem(url);
    }
}

void BrowserWindowController::removeFileItem(const Url& url, bool reload) {
    busyUrls_.erase(url.string());
    if (auto file = itemWithUrl(url)) {
        file->setDynamicFlags(FileItemFlags::isDeleted);
        if (reload) reloadItem(url);
    }
}

void BrowserWindowController::addNewFileItem(const Url& url, bool reload) {
    busyUrls_.erase(url.string());
    if (!(url.deletingLastPathComponent() == url_)) return;
    if (auto file = itemWithUrl(url)) {
        file->setDynamicFlags(0);
        if (reload) reloadItem(url);
        return;
    }
    auto items = model_->items();
    items.push_back(FileItem::fromUrl(url));
    setItems(std::move(items));
    updateStatusInfo();
}

void BrowserWindowController::removeDeletedItems() {
    std::vector<std::shared_ptr<FileItem>> kept;
    bool removed = false;
    for (const auto& file : model_->items()) {
        if (file->isDeleted()) {
            removed = true;
        } else {
            kept.push_back(file);
        }
    }
    if (removed) setItems(std::move(kept));
}

// ---- Cells

std::shared_ptr<IconItem> BrowserWindowController::iconItemFor(const QModelIndex& index) const {
    const auto file = arrangedItem(index.row());
    if (!file) return nullptr;
    if (auto found = iconItems_.find(file->url().string()); found != iconItems_.end()) return found->second;
    return nullptr;
}

void BrowserWindowController::reloadCells() {
    for (auto& [key, cell] : iconItems_) {
        const auto url = Url::parse(key);
        auto file = url ? itemWithUrl(*url) : nullptr;
        cell->showThumbnails = thumbnails_;
        if (file) cell->setFileItem(file);
    }
    updateVisibleCells();
    view_->viewport()->update();
}

void BrowserWindowController::updateVisibleCells() {
    std::map<std::string, std::shared_ptr<IconItem>> visible;
    for (const auto& index : view_->visibleIndexes()) {
        const auto file = arrangedItem(index.row());
        if (!file) continue;
        const std::string key = file->url().string();
        if (auto found = iconItems_.find(key); found != iconItems_.end()) {
            visible[key] = found->second;
            iconItems_.erase(found);
            continue;
        }
        auto cell = std::make_shared<IconItem>(env_.queue);
        cell->delegate = bridge_;
        cell->imageLoader = imageLoader_;
        cell->showThumbnails = thumbnails_;
        cell->onChanged = [viewport = QPointer<QWidget>(view_->viewport())] {
            if (viewport) viewport->update();
        };
        cell->setFileItem(file);
        visible[key] = std::move(cell);
    }
    // Cells that left the screen stop waiting for their thumbnails.
    for (auto& [key, cell] : iconItems_) {
        if (cell->fileItem()) {
            Logger::ui().debug("BrowserWindowController: Did end displaying {}. Requesting cancel.",
                               cell->fileItem()->name());
            imageLoader_->cancelLoad(cell->fileItem()->url());
        }
        cell->onChanged = nullptr;
    }
    iconItems_ = std::move(visible);
}

// ---- Settings

void BrowserWindowController::toggleHiddenFiles() {
    arranged_->showHidden = !arranged_->showHidden;
    if (env_.defaults) env_.defaults->set(showHiddenFilesKey, arranged_->showHidden);
    updateFilter();
}

void BrowserWindowController::toggleFoldersAlwaysFirst() {
    arranged_->foldersFirst = !arranged_->foldersFirst;
    if (env_.defaults) env_.defaults->set(foldersAlwaysFirstKey, arranged_->foldersFirst);
    updateSorting();
}

void BrowserWindowController::toggleThumbnails() {
    thumbnails_ = !thumbnails_;
    if (env_.defaults) env_.defaults->set(showThumbnailsKey, thumbnails_);
    reloadCells();
}

void BrowserWindowController::changeIconSize(int size) {
    if (size == iconsSize_) return;
    iconsSize_ = size;
    if (env_.defaults) env_.defaults->set(iconsSizeKey, size);
    updateIconsSize();
}

void BrowserWindowController::changeSortOption(int tag) {
    switch (tag) {
        case tagName: setSortKey(SortKey::name); break;
        case tagDate: setSortKey(SortKey::date); break;
        case tagSize: setSortKey(SortKey::size); break;
        case tagExtension: setSortKey(SortKey::extType); break;
        case tagNone: setSortKey(SortKey::none); break;
        case tagAscending: setAscending(true); break;
        case tagDescending: setAscending(false); break;
        default: break;
    }
}

void BrowserWindowController::setSortKey(SortKey key) {
    arranged_->sortKey = key;
    if (env_.defaults) env_.defaults->set(sortKeyKey, rawValue(key));
    updateSorting();
    updateSortMenuState();
}

void BrowserWindowController::setAscending(bool ascending) {
    arranged_->ascending = ascending;
    if (env_.defaults) env_.defaults->set(sortAscendingKey, ascending);
    updateSorting();
    updateSortMenuState();
}

void BrowserWindowController::updateFilter() {
    arranged_->rearrange();
    reloadCells();
    updateStatusInfo();
}

void BrowserWindowController::updateSorting() {
    arranged_->rearrange();
    reloadCells();
    updateStatusInfo();
}

void BrowserWindowController::updateSortMenuState() {
    if (!sortButton_ || !sortButton_->menu()) return;
    for (auto* action : sortButton_->menu()->actions()) {
        if (!action->isCheckable()) continue;
        const int tag = action->data().toInt();
        const SortKey key = arranged_->sortKey;
        const bool on = (tag == tagName && key == SortKey::name) || (tag == tagDate && key == SortKey::date) ||
                        (tag == tagSize && key == SortKey::size) || (tag == tagExtension && key == SortKey::extType) ||
                        (tag == tagNone && key == SortKey::none) || (tag == tagAscending && arranged_->ascending) ||
                        (tag == tagDescending && !arranged_->ascending);
        action->setChecked(on);
    }
}

QSize BrowserWindowController::cellSize() const { return painter_->cellSize(); }

void BrowserWindowController::updateIconsSize() {
    painter_->setIconSize(iconsSize_);
    view_->setGridSize(painter_->cellSize());
    view_->setIconSize(QSize(iconsSize_, iconsSize_));
    const QSignalBlocker blocker(slider_);
    slider_->setValue(iconsSize_);
    view_->doItemsLayout();
    updateVisibleCells();
}

// ---- Title, path bar, status line, indicator

namespace {

QString decodedText(const std::string& text) {
    // Percent-decoded when that gives UTF-8, else as it stands.
    const QByteArray decoded = QByteArray::fromPercentEncoding(QByteArray::fromStdString(text));
    const QString out = QString::fromUtf8(decoded);
    return out.toUtf8() == decoded ? out : QString::fromStdString(text);
}

}  // namespace

void BrowserWindowController::updateWindowTitle() {
    if (fileSystem_->isUnderRoot(url_)) {
        setWindowTitle(QString::fromStdString(url_.lastPathComponent()));
    } else {
        setWindowTitle(decodedText(fileSystem_->name()));
    }
}

void BrowserWindowController::updatePathControl() {
    pathTitles_.clear();
    pathUrls_.clear();
    std::vector<QString> icons;
    const Url& root = fileSystem_->rootUrl();
    pathTitles_.push_back(decodedText(fileSystem_->name()));
    pathUrls_.push_back(root);
    icons.push_back(QStringLiteral("drive-harddisk"));
    Url running = root;
    for (const auto& component : url_.relativeTo(root).pathComponents()) {
        if (component == "/" || component.empty()) continue;
        running = running.appendingPathComponent(component, true);
        pathTitles_.push_back(QString::fromStdString(component));
        pathUrls_.push_back(running);
        icons.push_back(QStringLiteral("folder"));
    }
    const auto selected = selectedItems();
    if (selected.size() == 1 && selected.front()->isDirectory()) {
        pathTitles_.push_back(QString::fromStdString(selected.front()->name()));
        pathUrls_.push_back(selected.front()->url());
        icons.push_back(QStringLiteral("folder"));
    }
    while (auto* child = pathLayout_->takeAt(0)) {
        delete child->widget();
        delete child;
    }
    for (std::size_t i = 0; i < pathUrls_.size(); ++i) {
        if (i > 0) {
            auto* separator = new QLabel(QStringLiteral("›"));
            separator->setEnabled(false);
            pathLayout_->addWidget(separator);
        }
        auto* button = new QToolButton;
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIcon(QIcon::fromTheme(icons[i], style()->standardIcon(i == 0 ? QStyle::SP_DriveHDIcon
                                                                               : QStyle::SP_DirIcon)));
        button->setText(pathTitles_[static_cast<int>(i)]);
        connect(button, &QToolButton::clicked, this, [this, target = pathUrls_[i]] { goTo(target, true); });
        pathLayout_->addWidget(button);
    }
    pathLayout_->addStretch(1);
    pathScroll_->setFixedHeight(std::max(28, pathLayout_->sizeHint().height()));
}

QStringList BrowserWindowController::pathTitles() const { return pathTitles_; }

QString BrowserWindowController::statusText() const { return status_->text(); }

void BrowserWindowController::updateStatusInfo() {
    const int selected = static_cast<int>(selectedItems().size());
    const int arranged = arranged_->rowCount();
    QString text = selected == 0 ? tr("%1 items").arg(arranged) : tr("%1 of %2 selected").arg(selected).arg(arranged);
    if (freeSpace_) {
        text += QStringLiteral(", ") +
                tr("%1 available").arg(QLocale().formattedDataSize(*freeSpace_, 1, QLocale::DataSizeSIFormat));
    }
    status_->setText(text);
}

void BrowserWindowController::updateProgress() {
    const bool busy = isLoadingContents_ || pending_ > 0;
    progress_->setRange(0, busy ? 0 : 1);
    progress_->setVisible(busy);
}

bool BrowserWindowController::isBusyIndicatorRunning() const { return progress_->maximum() == 0; }

std::vector<std::shared_ptr<FileItem>> BrowserWindowController::selectedItems() const {
    std::vector<std::shared_ptr<FileItem>> out;
    if (!view_ || !view_->selectionModel()) return out;
    for (const auto& index : view_->selectionModel()->selectedIndexes()) {
        if (auto file = arrangedItem(index.row())) out.push_back(file);
    }
    return out;
}

void BrowserWindowController::selectUrls(const std::vector<Url>& urls) {
    QItemSelection selection;
    for (const auto& url : urls) {
        if (auto row = arrangedRow(url)) selection.select(arranged_->index(*row, 0), arranged_->index(*row, 0));
    }
    view_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// ---- File operations

void BrowserWindowController::whenFinished(const std::shared_ptr<FileOperation>& operation, std::function<void()> settle) {
    ++pending_;
    auto watcher = Operation::withBlock([queue = env_.queue, alive = std::weak_ptr<bool>(alive_), this,
                                         settle = std::move(settle)] {
        queue->post([alive, this, settle] {
            if (!alive.lock()) return;
            --pending_;
            settle();
        });
    });
    watcher->addDependency(operation);
    // The watcher waits on a thread of its own: the operation runs on the file system's queue.
    static OperationQueue watchers(64);
    watchers.add(watcher);
}

Url BrowserWindowController::targetIn(const Url& folder, const Url& item) const {
    return folder.appendingPathComponent(item.lastPathComponent(), item.hasDirectoryPath());
}

std::vector<std::shared_ptr<FileOperation>> BrowserWindowController::batch(
    std::vector<std::shared_ptr<FileOperation>> operations, Settle settle) {
    auto remaining = std::make_shared<std::size_t>(operations.size());
    for (const auto& operation : operations) {
        whenFinished(operation, [this, operation, settle, remaining, operations] {
            settle(*operation);
            if (--*remaining > 0) return;
            handleErrors(operations);
            removeDeletedItems();
            updateStatusInfo();
            env_.queue->post([alive = std::weak_ptr<bool>(alive_), this] {
                if (alive.lock()) updateProgress();
            });
        });
    }
    updateProgress();
    return operations;
}

std::vector<std::shared_ptr<FileOperation>> BrowserWindowController::deleteFiles(
    const std::vector<std::shared_ptr<FileItem>>& items) {
    std::vector<std::shared_ptr<FileOperation>> operations;
    for (const auto& file : items) {
        if (file->isBusy()) continue;
        setBusyUrl(file->url(), true);
        if (auto operation = fileSystem_->remove(file->url())) operations.push_back(operation);
    }
    return batch(std::move(operations), [this](const FileOperation& op) {
        if (!op.source()) return;
        if (op.error()) {
            resetBusyUrl(*op.source(), true);
        } else {
            removeFileItem(*op.source(), true);
        }
    });
}

std::vector<std::shared_ptr<FileOperation>> BrowserWindowController::copyFiles(
    const std::vector<std::shared_ptr<FileItem>>& items, const Url& folder) {
    std::vector<std::shared_ptr<FileOperation>> operations;
    for (const auto& file : items) {
        if (file->isBusy()) continue;
        if (auto operation = fileSystem_->copy(file->url(), targetIn(folder, file->url()))) {
            operations.push_back(operation);
        }
    }
    return batch(std::move(operations), [this](const FileOperation& op) {
        const auto destination = op.destination();
        if (!destination) return;
        // Only a placeholder this copy added goes on failure: an item already there stays.
        const bool placeholder = placeholders_.erase(destination->string()) > 0;
        if (op.error() && placeholder) {
            removeFileItem(*destination, true);
        } else {
            if (placeholder && !op.error()) refreshItem(*destination);
            resetBusyUrl(*destination, true);
        }
    });
}

std::vector<std::shared_ptr<FileOperation>> BrowserWindowController::moveFiles(
    const std::vector<std::shared_ptr<FileItem>>& items, const Url& folder) {
    std::vector<std::shared_ptr<FileOperation>> operations;
    for (const auto& file : items) {
        if (file->isBusy()) continue;
        setBusyUrl(file->url(), true);
        if (auto operation = fileSystem_->move(file->url(), targetIn(folder, file->url()))) {
            operations.push_back(operation);
        }
    }
    return batch(std::move(operations), [this](const FileOperation& op) {
        const auto destination = op.destination();
        if (!op.source() || !destination) return;
        const bool placeholder = placeholders_.erase(destination->string()) > 0;
        if (op.error()) {
            resetBusyUrl(*op.source(), true);
            if (placeholder) {
                removeFileItem(*destination, true);
            } else {
                resetBusyUrl(*destination, true);
            }
        } else {
            removeFileItem(*op.source(), true);
            if (placeholder) refreshItem(*destination);
            resetBusyUrl(*destination, true);
        }
    });
}

void BrowserWindowController::fileSystemWillAddFile(const Url& url, const std::shared_ptr<FileOperation>& operation) {
    if (operation && operation->kind() == FileOperation::Kind::move) {
        const auto source = operation->source();
        const auto destination = operation->destination();
        if ((!source && !destination) ||
            (source && destination && source->deletingLastPathComponent() == destination->deletingLastPathComponent())) {
            return;
        }
    }
    // An item already shown under that name is no placeholder: a failure must leave it.
    if (auto shown = itemWithUrl(url); shown && !shown->isDeleted()) {
        setBusyUrl(url, true);
        return;
    }
    placeholders_.insert(url.string());
    addNewFileItem(url, false);
    setBusyUrl(url, true);
}

std::shared_ptr<FileOperation> BrowserWindowController::renameFile(const std::shared_ptr<FileItem>& file,
                                                                   const std::string& name) {
    const Url source = file->url();
    const Url destination = source.deletingLastPathComponent().appendingPathComponent(name, source.hasDirectoryPath());
    setBusyUrl(source, false);
    auto operation = fileSystem_->move(source, destination);
    if (!operation) {
        resetBusyUrl(source, true);
        return operation;
    }
    whenFinished(operation, [this, operation] {
        const auto source = operation->source();
        const auto destination = operation->destination();
        if (!source || !destination) return;
        if (operation->error()) {
            resetBusyUrl(*source, true);
        } else {
            resetBusyUrl(*source, false);
            auto items = model_->items();
            bool replaced = false;
            for (auto& entry : items) {
                if (entry->url() == *source) {
                    entry = FileItem::fromUrl(*destination);
                    replaced = true;
                    break;
                }
            }
            if (replaced) {
                setItems(std::move(items));
                if (auto row = arrangedRow(*destination)) {
                    view_->selectionModel()->select(arranged_->index(*row, 0), QItemSelectionModel::ClearAndSelect);
                }
            } else {
                addNewFileItem(*destination, true);
            }
        }
        handleErrors({operation});
        updateStatusInfo();
        updatePathControl();
        env_.queue->post([alive = std::weak_ptr<bool>(alive_), this] {
            if (alive.lock()) updateProgress();
        });
    });
    updateProgress();
    return operation;
}

void BrowserWindowController::createFolder() {
    Url candidate = url_.appendingPathComponent(tr("New Folder").toStdString(), true);
    for (std::size_t guard = 0; itemWithUrl(candidate) && guard < 10000; ++guard) {
        candidate = candidate.alternativeForDuplicate();
    }
    auto operation = fileSystem_->createFolder(candidate);
    if (!operation) return;
    whenFinished(operation, [this, operation] {
        const auto destination = operation->destination();
        if (!destination) return;
        const bool placeholder = placeholders_.erase(destination->string()) > 0;
        if (operation->error()) {
            removeFileItem(*destination, true);
            removeDeletedItems();
        } else {
            if (placeholder) refreshItem(*destination);
            resetBusyUrl(*destination, true);
            startEditing(*destination);
        }
        handleErrors({operation});
        updateStatusInfo();
        env_.queue->post([alive = std::weak_ptr<bool>(alive_), this] {
            if (alive.lock()) updateProgress();
        });
    });
    updateProgress();
}

void BrowserWindowController::startEditing(const Url& url) {
    const auto row = arrangedRow(url);
    if (!row) return;
    const auto file = arrangedItem(*row);
    if (!file || !file->canModify()) return;
    const QModelIndex index = arranged_->index(*row, 0);
    view_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    view_->setCurrentIndex(index);
    view_->scrollTo(index, QAbstractItemView::PositionAtBottom);
    view_->edit(index);
}

void BrowserWindowController::deleteSelectedFiles() { deleteFiles(selectedItems()); }

std::shared_ptr<FileOperation> BrowserWindowController::openFile(const std::shared_ptr<FileItem>& file) {
    auto operations = copyFiles({file}, FileSystem::tempDownloadsDirectory());
    if (operations.empty()) {
        auto failed = std::make_shared<FileOperation>(FileOperation::Kind::copy, file->url(), std::nullopt);
        failed->fail(FileError::fileSystem(FileSystemError::internalFailure));
        return failed;
    }
    auto operation = operations.front();
    auto* loading = new LoadingWindowController;
    loading->setAttribute(Qt::WA_DeleteOnClose);
    loading->titleLabel()->setText(tr("Opening file %1").arg(QString::fromStdString(file->name())));
    loading->hintLabel()->setText(tr("Cancel opening"));
    loading->dismissHandler = [operation](LoadingWindowController*) { operation->cancel(); };
    loading->showWindow();
    QPointer<LoadingWindowController> window = loading;
    whenFinished(operation, [this, operation, window] {
        if (window) {
            // Closing it here is no cancel.
            window->dismissHandler = nullptr;
            window->dismissController();
        }
        env_.queue->post([alive = std::weak_ptr<bool>(alive_), this] {
            if (alive.lock()) updateProgress();
        });
        if (operation->isCancelled() || operation->error()) return;
        const auto destination = operation->destination();
        if (destination && destination->isFileUrl() && !destination->hasDirectoryPath()) env_.openUrl(*destination);
    });
    updateProgress();
    return operation;
}

QString BrowserWindowController::errorText(const std::vector<std::shared_ptr<FileOperation>>& operations) const {
    QStringList groups[4];
    for (const auto& operation : operations) {
        const auto error = operation->error();
        if (!error || operation->isCancelled() || error->is(SftpError::operationCancelled)) continue;
        const auto source = operation->source();
        const auto destination = operation->destination();
        const std::string why = error->description();
        // A name from the phone's server stays on its own line of the alert.
        auto describe = [this](const Url& url) { return peerLine(fileSystem_->description(url), peerMessageMaxCharacters); };
        switch (operation->kind()) {
            case FileOperation::Kind::remove:
                if (!source) break;
                Logger::ui().error("Failed to delete file at [{}]: {}", source->string(), why);
                groups[0].push_back(describe(*source));
                break;
            case FileOperation::Kind::copy:
            case FileOperation::Kind::move: {
                if (!source || !destination) break;
                const bool copying = operation->kind() == FileOperation::Kind::copy;
                Logger::ui().error("Failed to {} file from [{}] to [{}]: {}", copying ? "copy" : "move",
                                   source->string(), destination->string(), why);
                groups[copying ? 1 : 2].push_back(tr("from %1 to %2").arg(describe(*source), describe(*destination)));
                break;
            }
            case FileOperation::Kind::createFolder:
                if (!destination) break;
                Logger::ui().error("Failed to create folder at [{}]: {}", destination->string(), why);
                groups[3].push_back(describe(*destination));
                break;
        }
    }
    const QString titles[4] = {tr("Failed to delete"), tr("Failed to copy"), tr("Failed to move"),
                               tr("Failed to create folder")};
    QString text;
    for (int i = 0; i < 4; ++i) {
        if (groups[i].isEmpty()) continue;
        text += titles[i] + QStringLiteral(":\n\t") + groups[i].join(QStringLiteral("\n\t")) + QStringLiteral("\n");
    }
    return text;
}

void BrowserWindowController::handleErrors(const std::vector<std::shared_ptr<FileOperation>>& operations) {
    const QString text = errorText(operations);
    if (text.isEmpty()) return;
    env_.alert(tr("Failed to perform file operations"), text, nullptr);
}

// ---- Grid actions, pasteboard, drops

void BrowserWindowController::open() {
    const auto selected = selectedItems();
    if (selected.size() != 1 || selected.front()->isBusy()) return;
    const auto& file = selected.front();
    if (file->isDirectory()) {
        goTo(file->url(), true);
    } else if (fileSystem_->canOpenFile(*file)) {
        openFile(file);
    }
}

void BrowserWindowController::copy() {
    const auto selected = selectedItems();
    QModelIndexList indexes;
    for (const auto& file : selected) {
        if (auto row = arrangedRow(file->url())) indexes.push_back(arranged_->mapToSource(arranged_->index(*row, 0)));
    }
    QMimeData* data = indexes.isEmpty() ? nullptr : model_->mimeData(indexes);
    if (!data) {
        QApplication::beep();
        return;
    }
    QApplication::clipboard()->setMimeData(data);
}

void BrowserWindowController::paste() {
    if (!pasteFileItems(QApplication::clipboard()->mimeData())) QApplication::beep();
}

std::vector<std::shared_ptr<FileItem>> BrowserWindowController::readItems(const QMimeData* data) const {
    std::vector<std::shared_ptr<FileItem>> out;
    if (!data) return out;
    const QString type = QString::fromLatin1(data->hasFormat(QString::fromLatin1(ownUrlsType)) ? ownUrlsType
                                                                                               : FileItem::uriListType);
    if (!data->hasFormat(type)) return out;
    const std::string list = data->data(type).toStdString();
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        if (auto file = FileItem::fromPasteboard(line, FileItem::uriListType)) out.push_back(std::move(file));
    }
    return out;
}

bool BrowserWindowController::pasteFileItems(const QMimeData* data) {
    std::vector<std::shared_ptr<FileItem>> allowed;
    for (const auto& file : readItems(data)) {
        if (fileSystem_->canCopy(*file, targetIn(url_, file->url()))) allowed.push_back(file);
    }
    if (allowed.empty()) return false;
    copyFiles(allowed, url_);
    return true;
}

std::optional<Url> BrowserWindowController::dropDestination(std::optional<int> row) const {
    if (!row) return url_;
    const auto file = arrangedItem(*row);
    if (!file) return std::nullopt;
    // Onto a file: the drop lands in the shown folder.
    return file->isDirectory() ? file->url() : url_;
}

Qt::DropAction BrowserWindowController::validateDrop(const QMimeData* data, std::optional<int> row,
                                                     Qt::KeyboardModifiers modifiers) const {
    if (!data || !data->hasFormat(QString::fromLatin1(FileItem::uriListType))) return Qt::IgnoreAction;
    const auto destination = dropDestination(row);
    if (!destination) return Qt::IgnoreAction;
    std::size_t copies = 0;
    std::size_t moves = 0;
    for (const auto& file : readItems(data)) {
        const Url target = targetIn(*destination, file->url());
        copies += fileSystem_->canCopy(file->url(), target) ? 1 : 0;
        moves += fileSystem_->canMove(file->url(), target) ? 1 : 0;
    }
    if (copies == 0 && moves == 0) return Qt::IgnoreAction;
    const bool copyHeld = modifiers & Qt::ControlModifier;
    return (moves > 0 && !copyHeld) || copies == 0 ? Qt::MoveAction : Qt::CopyAction;
}

bool BrowserWindowController::acceptDrop(const QMimeData* data, std::optional<int> row,
                                         Qt::KeyboardModifiers modifiers) {
    if (!data || !data->hasFormat(QString::fromLatin1(FileItem::uriListType))) return false;
    const auto destination = dropDestination(row);
    if (!destination) return false;
    std::vector<std::shared_ptr<FileItem>> copies;
    std::vector<std::shared_ptr<FileItem>> moves;
    for (const auto& file : readItems(data)) {
        // The grid's own items carry their busy state; a dropped URL knows none.
        auto own = itemWithUrl(file->url());
        const auto& item = own ? own : file;
        const Url target = targetIn(*destination, item->url());
        if (fileSystem_->canCopy(*item, target)) copies.push_back(item);
        if (fileSystem_->canMove(*item, target)) moves.push_back(item);
    }
    if (copies.empty() && moves.empty()) return false;
    const bool copyHeld = modifiers & Qt::ControlModifier;
    if ((!moves.empty() && !copyHeld) || copies.empty()) {
        moveFiles(moves, *destination);
    } else {
        copyFiles(copies, *destination);
    }
    return true;
}

QMimeData* BrowserWindowController::dragData(const std::vector<std::shared_ptr<FileItem>>& items) {
    if (items.empty()) return nullptr;
    for (const auto& file : items) {
        if (file->isBusy()) return nullptr;
    }
    std::string list;
    for (const auto& file : items) list += *file->pasteboardValue(FileItem::uriListType);
    const auto& file = items.front();
    // A remote file goes out as a file of this computer, downloaded when a receiver asks for it.
    if (items.size() == 1 && !file->url().isFileUrl() && !file->isDirectory()) {
        QPointer<BrowserWindowController> self = this;
        return new RemoteDragData(
            file->name(),
            [self, file](FilePromiseMimeData::Answer answer) {
                if (!self) {
                    answer(std::nullopt, FileError::fileSystem(FileSystemError::loadFailed, file->url()));
                    return;
                }
                const auto operations = self->copyFiles({file}, FileSystem::tempDownloadsDirectory());
                if (operations.empty()) {
                    answer(std::nullopt, FileError::fileSystem(FileSystemError::loadFailed, file->url()));
                    return;
                }
                const auto operation = operations.front();
                self->whenFinished(operation, [operation, answer] {
                    const auto destination = operation->destination();
                    if (!operation->error() && destination) {
                        answer(*destination, std::nullopt);
                    } else {
                        answer(std::nullopt, operation->error() ? *operation->error()
                                                                : FileError::fileSystem(FileSystemError::loadFailed));
                    }
                });
            },
            QByteArray::fromStdString(list));
    }
    QModelIndexList indexes;
    for (const auto& item : items) {
        if (auto row = arrangedRow(item->url())) indexes.push_back(arranged_->mapToSource(arranged_->index(*row, 0)));
    }
    return model_->mimeData(indexes);
}

std::vector<std::string> BrowserWindowController::namesOfPromisedFiles(
    const std::vector<std::shared_ptr<FileItem>>& items, const Url& dropFolder) {
    if (items.empty() || !dropFolder.isFileUrl()) return {};
    std::vector<std::string> names;
    for (const auto& operation : copyFiles(items, dropFolder)) {
        if (auto destination = operation->destination()) names.push_back(destination->lastPathComponent());
    }
    return names;
}

void BrowserWindowController::iconItemDidChangeName(IconItem& item, const std::string& name) {
    if (item.fileItem()) renameFile(item.fileItem(), name);
}

}  // namespace orbilane
