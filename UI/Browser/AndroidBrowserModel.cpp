#include "UI/Browser/AndroidBrowserModel.h"

#include "Core/Utils/PeerText.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Services/ActivityLog.h"
#include "UI/QtMainQueue.h"
#include "UI/QtUrlOpener.h"

#include <QCollator>
#include <QCoreApplication>
#include <QUuid>

#include <algorithm>
#include <system_error>

namespace orbilane {

namespace {

QString browserText(const char* text) { return QCoreApplication::translate("AndroidBrowserModel", text); }

// How a failed transfer is told: the file's name, the device's, and why.
constexpr const char* saveFailure = QT_TRANSLATE_NOOP("AndroidBrowserModel", "Could not save \u201C%1\u201D from %2: %3");
constexpr const char* openFailure = QT_TRANSLATE_NOOP("AndroidBrowserModel", "Could not open \u201C%1\u201D from %2: %3");
constexpr const char* uploadFailure = QT_TRANSLATE_NOOP("AndroidBrowserModel", "Could not upload \u201C%1\u201D to %2: %3");

bool wasCancelled(const FileOperation& operation) {
    const auto error = operation.error();
    return operation.isCancelled() || (error && error->is(SftpError::operationCancelled));
}

}  // namespace

AndroidBrowserModel::AndroidBrowserModel(std::shared_ptr<FileSystem> fileSystem,
                                         std::shared_ptr<UserDefaults> preferences, Environment environment,
                                         QObject* parent)
    : QObject(parent),
      fileSystem_(std::move(fileSystem)),
      preferences_(preferences ? std::move(preferences) : std::make_shared<UserDefaults>()),
      environment_(std::move(environment)),
      lifetime_(std::make_shared<AndroidBrowserModel*>(this)) {
    if (!environment_.mainQueue) environment_.mainQueue = MainQueue::main();
    // A program that installed none: Qt's event loop.
    if (!environment_.mainQueue) environment_.mainQueue = std::make_shared<QtMainQueue>();
    if (!environment_.opener) environment_.opener = std::make_shared<QtUrlOpener>();
    if (!environment_.downloadsFolder) environment_.downloadsFolder = [] { return Paths::downloadDirectory(); };
    if (!environment_.temporaryFolder) environment_.temporaryFolder = [] { return FileSystem::tempDownloadsDirectory(); };
    // A value of another type reads as absent.
    viewModeRaw_ = preferences_->string(viewModeKey).value_or("grid");
    sortKeyRaw_ = preferences_->string(sortKeyKey).value_or("name");
    sortDescending_ = preferences_->boolean(sortDescendingKey).value_or(false);
    showHidden_ = preferences_->boolean(showHiddenKey).value_or(false);
    openDirectory(fileSystem_->defaultPlace().url);
}

AndroidBrowserModel::~AndroidBrowserModel() = default;

void AndroidBrowserModel::publish(void (AndroidBrowserModel::*signal)()) {
    emit(this->*signal)();
    emit changed();
}

// ---- Published members

void AndroidBrowserModel::setEntries(Items entries) {
    entries_ = std::move(entries);
    publish(&AndroidBrowserModel::entriesChanged);
}
void AndroidBrowserModel::setPathStack(std::vector<Url> stack) {
    pathStack_ = std::move(stack);
    publish(&AndroidBrowserModel::pathStackChanged);
}
void AndroidBrowserModel::setIsLoading(bool loading) {
    isLoading_ = loading;
    publish(&AndroidBrowserModel::isLoadingChanged);
}
void AndroidBrowserModel::setStatusMessage(std::optional<std::string> message) {
    statusMessage_ = std::move(message);
    publish(&AndroidBrowserModel::statusMessageChanged);
}
void AndroidBrowserModel::setSearchQuery(std::string query) {
    searchQuery_ = std::move(query);
    publish(&AndroidBrowserModel::searchQueryChanged);
}
void AndroidBrowserModel::setViewModeRaw(std::string mode) {
    viewModeRaw_ = std::move(mode);
    preferences_->set(viewModeKey, viewModeRaw_);
    publish(&AndroidBrowserModel::viewModeRawChanged);
}
void AndroidBrowserModel::setSortKeyRaw(std::string key) {
    sortKeyRaw_ = std::move(key);
    preferences_->set(sortKeyKey, sortKeyRaw_);
    publish(&AndroidBrowserModel::sortKeyRawChanged);
}
void AndroidBrowserModel::setSortDescending(bool descending) {
    sortDescending_ = descending;
    preferences_->set(sortDescendingKey, sortDescending_);
    publish(&AndroidBrowserModel::sortDescendingChanged);
}
void AndroidBrowserModel::setShowHidden(bool show) {
    showHidden_ = show;
    preferences_->set(showHiddenKey, showHidden_);
    publish(&AndroidBrowserModel::showHiddenChanged);
}
void AndroidBrowserModel::setClipboard(std::vector<Url> urls) {
    clipboard_ = std::move(urls);
    publish(&AndroidBrowserModel::clipboardChanged);
}
void AndroidBrowserModel::setClipboardIsCut(bool cut) {
    clipboardIsCut_ = cut;
    publish(&AndroidBrowserModel::clipboardIsCutChanged);
}
void AndroidBrowserModel::setSelection(std::set<std::string> selection) {
    selection_ = std::move(selection);
    publish(&AndroidBrowserModel::selectionChanged);
}
void AndroidBrowserModel::setTransfer(std::optional<TransferStatus> transfer) {
    transfer_ = std::move(transfer);
    publish(&AndroidBrowserModel::transferChanged);
}

bool AndroidBrowserModel::isSelected(const FileItem& item) const {
    return selection_.contains(item.url().string());
}

// ---- Computed

AndroidBrowserModel::SortKey AndroidBrowserModel::sortKey() const {
    if (sortKeyRaw_ == "size") return SortKey::size;
    if (sortKeyRaw_ == "date") return SortKey::date;
    return SortKey::name;
}

AndroidBrowserModel::Items AndroidBrowserModel::shownEntries() const {
    Items shown;
    shown.reserve(entries_.size());
    const QString query = QString::fromStdString(searchQuery_);
    for (const auto& item : entries_) {
        if (!item) continue;
        if (!showHidden_ && item->isHidden()) continue;
        if (!query.isEmpty() && !QString::fromStdString(item->name()).contains(query, Qt::CaseInsensitive)) continue;
        shown.push_back(item);
    }
    const auto key = sortKey();
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<QString> names;
    if (key == SortKey::name) {
        // Names are converted once, not at each comparison.
        names.reserve(shown.size());
        for (const auto& item : shown) names.push_back(QString::fromStdString(item->name()));
    }
    std::vector<std::size_t> order(shown.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto less = [&](std::size_t a, std::size_t b) {
        const auto& x = *shown[a];
        const auto& y = *shown[b];
        if (x.isDirectory() != y.isDirectory()) return x.isDirectory();
        switch (key) {
            case SortKey::name: return collator.compare(names[a], names[b]) < 0;
            case SortKey::size: return x.fileSize() < y.fileSize();
            case SortKey::date: {
                // An item without a date counts as the most distant past.
                if (!x.modate()) return y.modate().has_value();
                if (!y.modate()) return false;
                return *x.modate() < *y.modate();
            }
        }
        return false;
    };
    std::stable_sort(order.begin(), order.end(), less);
    Items sorted;
    sorted.reserve(shown.size());
    for (auto index : order) sorted.push_back(shown[index]);
    if (sortDescending_) {
        // Folders stay first; each class comes out in exactly the reverse of its ascending order.
        const auto firstFile = std::find_if(sorted.begin(), sorted.end(), [](const auto& item) { return !item->isDirectory(); });
        std::reverse(sorted.begin(), firstFile);
        std::reverse(firstFile, sorted.end());
    }
    return sorted;
}

std::optional<Url> AndroidBrowserModel::currentURL() const {
    if (pathStack_.empty()) return std::nullopt;
    return pathStack_.back();
}

std::vector<AndroidBrowserModel::Crumb> AndroidBrowserModel::crumbs() const {
    std::vector<Crumb> crumbs;
    const auto current = currentURL();
    if (!current) return crumbs;
    const auto place = fileSystem_->defaultPlace();
    crumbs.push_back({place.name, place.url});
    const auto placeComponents = place.url.pathComponents();
    const auto components = current->pathComponents();
    for (std::size_t i = placeComponents.size(); i < components.size(); ++i) {
        crumbs.push_back({components[i], crumbs.back().url.appendingPathComponent(components[i], true)});
    }
    return crumbs;
}

// ---- Listing

void AndroidBrowserModel::openDirectory(const Url& folder) {
    setIsLoading(true);
    setStatusMessage(std::nullopt);
    setSearchQuery({});
    setSelection({});
    const auto sequence = ++listingSequence_;
    std::weak_ptr<AndroidBrowserModel*> alive = lifetime_;
    auto queue = environment_.mainQueue;
    fileSystem_->load(folder, [alive, queue, folder, sequence](Result<Items, FileError> result, std::optional<std::int64_t>) {
        queue->post([alive, folder, sequence, result = std::move(result)]() mutable {
            if (auto model = alive.lock()) (*model)->listingArrived(folder, sequence, std::move(result));
        });
    });
}

void AndroidBrowserModel::listingArrived(const Url& folder, std::uint64_t sequence, Result<Items, FileError> result) {
    // A newer request is under way: this answer would show a folder that is no longer wanted.
    if (sequence != listingSequence_) return;
    setIsLoading(false);
    if (!result) {
        const auto text = browserText("Could not load this folder: %1").arg(QString::fromStdString(result.error().description()));
        setStatusMessage(text.toStdString());
        return;
    }
    auto stack = pathStack_;
    if (stack.empty() || !(stack.back() == folder)) {
        const auto found = std::find(stack.begin(), stack.end(), folder);
        if (found != stack.end()) {
            stack.erase(found + 1, stack.end());
        } else {
            stack.push_back(folder);
        }
    }
    setPathStack(std::move(stack));
    setEntries(std::move(*result));
}

// ---- Selection

void AndroidBrowserModel::select(const FileItem& item, bool toggle) {
    const auto url = item.url().string();
    if (!toggle) {
        setSelection({url});
        return;
    }
    auto selection = selection_;
    if (!selection.erase(url)) selection.insert(url);
    setSelection(std::move(selection));
}

AndroidBrowserModel::Items AndroidBrowserModel::targets(const std::shared_ptr<FileItem>& item) const {
    if (!item) return {};
    if (!isSelected(*item)) return {item};
    Items targets;
    for (const auto& entry : shownEntries()) {
        if (isSelected(*entry)) targets.push_back(entry);
    }
    return targets;
}

// ---- Transfers and completions

void AndroidBrowserModel::postAlive(std::function<void(AndroidBrowserModel&)> fn) const {
    std::weak_ptr<AndroidBrowserModel*> alive = lifetime_;
    environment_.mainQueue->post([alive, fn = std::move(fn)] {
        if (auto model = alive.lock()) fn(**model);
    });
}

std::string AndroidBrowserModel::transferLabel(const std::string& verb, const std::string& name) {
    return verb + " \u201C" + name + "\u201D\u2026";
}

std::int64_t AndroidBrowserModel::beginTransfer(const std::shared_ptr<FileOperation>& operation,
                                                const std::string& verb, const std::string& name) {
    const auto token = ++transferToken_;
    const auto label = transferLabel(verb, name);
    transferOperation_ = operation;
    setTransfer(TransferStatus{label, 0, 0});
    std::weak_ptr<AndroidBrowserModel*> alive = lifetime_;
    auto queue = environment_.mainQueue;
    operation->setProgressHandler([alive, queue, token, label](std::int64_t transferred, std::int64_t total) {
        queue->post([alive, token, label, transferred, total] {
            auto model = alive.lock();
            if (!model || (*model)->transferToken_ != token) return;
            (*model)->setTransfer(TransferStatus{label, transferred, total});
        });
    });
    return token;
}

void AndroidBrowserModel::clearTransferIfCurrent(std::int64_t token) {
    if (transferToken_ != token) return;
    transferOperation_.reset();
    setTransfer(std::nullopt);
}

void AndroidBrowserModel::run(const std::shared_ptr<FileOperation>& operation, std::function<void()> then,
                              std::optional<Failure> failure) {
    std::weak_ptr<AndroidBrowserModel*> alive = lifetime_;
    std::weak_ptr<FileOperation> weakOperation = operation;
    auto queue = environment_.mainQueue;
    operation->setCompletion([alive, weakOperation, queue, then = std::move(then), failure = std::move(failure)]() mutable {
        std::optional<FileError> error;
        bool cancelled = false;
        if (auto finished = weakOperation.lock()) {
            error = finished->error();
            cancelled = wasCancelled(*finished);
        }
        queue->post([alive, error, cancelled, then = std::move(then), failure = std::move(failure)] {
            if (auto model = alive.lock()) {
                if (auto current = (*model)->currentURL()) (*model)->openDirectory(*current);
            }
            if (error && !cancelled) {
                if (auto model = alive.lock()) {
                    if (failure) {
                        (*model)->transferFailed(*failure, *error);
                    } else {
                        (*model)->setStatusMessage(error->description());
                    }
                }
            }
            if (then) then();
        });
    });
}

void AndroidBrowserModel::transferFailed(const Failure& failure, const FileError& error) {
    const auto text = browserText(failure.format)
                          .arg(QString::fromStdString(failure.name), QString::fromStdString(fileSystem_->name()),
                               QString::fromStdString(error.description()))
                          .toStdString();
    Logger::ui().error("{}", peerText(text, ActivityLog::maxTextCharacters));
    ActivityLog::record(text, ActivityLog::Kind::warn);
    setStatusMessage(text);
}

std::string AndroidBrowserModel::localName(const std::string& name) {
    std::string local = name;
    std::replace(local.begin(), local.end(), '/', '_');
    std::replace(local.begin(), local.end(), '\0', '_');
    if (local.empty() || local == "." || local == "..") local = "_" + local;
    return local;
}

namespace {

// A new folder of its own under `parent`, so that nothing already there is touched.
Result<Url, FileError> makeFreshFolder(const Url& parent) {
    const auto id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    const auto folder = parent.appendingPathComponent(id, true);
    std::error_code ec;
    std::filesystem::create_directories(folder.filePath(), ec);
    if (ec) return unexpected(FileError::posix(ec.value(), folder));
    return folder;
}

}  // namespace

void AndroidBrowserModel::openFile(const FileItem& item) {
    // A fresh folder per opening: removing whatever sits at a predictable name could remove
    // something else.
    auto folder = makeFreshFolder(environment_.temporaryFolder());
    if (!folder) {
        setStatusMessage(folder.error().description());
        return;
    }
    const auto local = folder->appendingPathComponent(localName(item.name()), false);
    auto operation = fileSystem_->copy(item.url(), local);
    const auto token = beginTransfer(operation, browserText("Downloading").toStdString(), item.name());
    std::weak_ptr<AndroidBrowserModel*> alive = lifetime_;
    std::weak_ptr<FileOperation> weakOperation = operation;
    auto queue = environment_.mainQueue;
    auto opener = environment_.opener;
    operation->setCompletion([alive, weakOperation, queue, opener, local, token, name = item.name()] {
        std::optional<FileError> error;
        bool cancelled = false;
        std::optional<Url> destination;
        if (auto finished = weakOperation.lock()) {
            error = finished->error();
            cancelled = wasCancelled(*finished);
            destination = finished->destination();
        }
        queue->post([alive, opener, error, cancelled, destination, local, token, name] {
            auto model = alive.lock();
            if (model) (*model)->clearTransferIfCurrent(token);
            if (error) {
                if (!cancelled && model) (*model)->transferFailed({openFailure, name}, *error);
                return;
            }
            opener->open((destination ? *destination : local).string());
        });
    });
}

void AndroidBrowserModel::saveToDownloads(const FileItem& item) {
    // A fresh account may have no Downloads folder yet; the copy reports it when it cannot be made.
    const auto downloads = environment_.downloadsFolder();
    std::error_code ec;
    std::filesystem::create_directories(downloads, ec);
    const auto folder = Url::fromFilePath(downloads, true);
    auto operation = fileSystem_->copy(item.url(), folder.appendingPathComponent(localName(item.name()), false));
    const auto token = beginTransfer(operation, browserText("Downloading").toStdString(), item.name());
    std::weak_ptr<AndroidBrowserModel*> alive = lifetime_;
    run(
        operation,
        [alive, token] {
            if (auto model = alive.lock()) (*model)->clearTransferIfCurrent(token);
        },
        Failure{saveFailure, item.name()});
}

void AndroidBrowserModel::upload(const Url& localUrl) {
    const auto current = currentURL();
    if (!current) return;
    const auto name = localUrl.lastPathComponent();
    auto operation = fileSystem_->copy(localUrl, current->appendingPathComponent(name, localUrl.hasDirectoryPath()));
    const auto token = beginTransfer(operation, browserText("Uploading").toStdString(), name);
    std::weak_ptr<AndroidBrowserModel*> alive = lifetime_;
    run(
        operation,
        [alive, token] {
            if (auto model = alive.lock()) (*model)->clearTransferIfCurrent(token);
        },
        Failure{uploadFailure, name});
}

void AndroidBrowserModel::downloadTemp(const std::string& name, const Url& url, TempCompletion completion) {
    auto folder = makeFreshFolder(environment_.temporaryFolder());
    if (!folder) {
        completion(std::nullopt, folder.error());
        return;
    }
    const auto planned = folder->appendingPathComponent(localName(name), false);
    auto operation = fileSystem_->copy(url, planned);
    const auto token = beginTransfer(operation, browserText("Downloading").toStdString(), name);
    std::weak_ptr<AndroidBrowserModel*> alive = lifetime_;
    std::weak_ptr<FileOperation> weakOperation = operation;
    auto queue = environment_.mainQueue;
    operation->setCompletion([alive, weakOperation, queue, planned, url, token, name, completion = std::move(completion)] {
        std::optional<FileError> error;
        std::optional<Url> destination;
        bool cancelled = false;
        if (auto finished = weakOperation.lock()) {
            error = finished->error();
            destination = finished->destination();
            cancelled = wasCancelled(*finished);
        }
        const auto result = destination ? *destination : planned;
        std::error_code ec;
        if (!error && !std::filesystem::exists(result.filePath(), ec)) {
            error = FileError::fileSystem(FileSystemError::loadFailed, url, browserText("the download produced no file").toStdString());
        }
        queue->post([alive, token, name, failed = cancelled ? std::nullopt : error] {
            auto model = alive.lock();
            if (!model) return;
            (*model)->clearTransferIfCurrent(token);
            if (failed) (*model)->transferFailed({saveFailure, name}, *failed);
        });
        if (error) {
            completion(std::nullopt, error);
        } else {
            completion(result, std::nullopt);
        }
    });
}

// ---- Changes

void AndroidBrowserModel::remove(const FileItem& item) { run(fileSystem_->remove(item.url())); }

void AndroidBrowserModel::rename(const FileItem& item, const std::string& newName) {
    if (newName.empty() || newName == item.name()) return;
    const auto destination = item.url().deletingLastPathComponent().appendingPathComponent(newName, item.isDirectory());
    run(fileSystem_->move(item.url(), destination));
}

void AndroidBrowserModel::createFolder(const std::string& name) {
    const auto current = currentURL();
    if (!current || name.empty()) return;
    run(fileSystem_->createFolder(current->appendingPathComponent(name, true)));
}

void AndroidBrowserModel::copyToClipboard(const Items& items, bool cut) {
    std::vector<Url> urls;
    urls.reserve(items.size());
    for (const auto& item : items) urls.push_back(item->url());
    setClipboard(std::move(urls));
    setClipboardIsCut(cut);
}

void AndroidBrowserModel::paste() {
    const auto current = currentURL();
    if (!current || clipboard_.empty()) return;
    for (const auto& url : clipboard_) {
        const auto destination = current->appendingPathComponent(url.lastPathComponent(), url.hasDirectoryPath());
        run(clipboardIsCut_ ? fileSystem_->move(url, destination) : fileSystem_->copy(url, destination));
    }
    if (clipboardIsCut_) setClipboard({});
}

void AndroidBrowserModel::willClose() {
    if (transferOperation_) transferOperation_->cancel();
    transferOperation_.reset();
    setTransfer(std::nullopt);
}

// ---- Icon colours

QColor typeColor(const std::string& name, bool isDirectory) {
    if (isDirectory) return QColor(227, 183, 94);
    auto slash = name.rfind('/');
    const auto last = slash == std::string::npos ? name : name.substr(slash + 1);
    const auto dot = last.rfind('.');
    std::string ext = dot == std::string::npos || dot == 0 ? std::string() : last.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    struct Group {
        std::initializer_list<const char*> extensions;
        QColor color;
    };
    static const Group groups[] = {
        {{"jpg", "jpeg", "png", "gif", "webp", "heic", "bmp", "svg"}, QColor(135, 174, 135)},
        {{"mp4", "mkv", "avi", "mov", "webm", "3gp"}, QColor(217, 164, 107)},
        {{"mp3", "wav", "flac", "ogg", "m4a", "opus", "aac"}, QColor(169, 139, 192)},
        {{"pdf"}, QColor(201, 123, 114)},
        {{"doc", "docx", "txt", "md", "rtf", "odt"}, QColor(132, 148, 192)},
        {{"xls", "xlsx", "csv", "ods"}, QColor(123, 170, 165)},
        {{"ppt", "pptx", "odp"}, QColor(208, 154, 130)},
        {{"zip", "rar", "7z", "tar", "gz", "xz"}, QColor(165, 139, 124)},
        {{"apk"}, QColor(163, 189, 132)},
    };
    if (!ext.empty()) {
        for (const auto& group : groups) {
            for (const char* candidate : group.extensions) {
                if (ext == candidate) return group.color;
            }
        }
    }
    return QColor(154, 166, 174);
}

}  // namespace orbilane
