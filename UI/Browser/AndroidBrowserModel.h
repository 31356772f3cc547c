#pragma once
// The whole state of one remote file browser: the folder shown and the path that led to it,
// the listing, the display preferences, the selection, a clipboard of its own and the one
// transfer the transfer bar shows. It turns the user's commands into operations of a
// FileSystem and their outcome back into state; it knows nothing of drawing.
//
// Every published member has its own change signal, emitted on every assignment (also when the
// value stays the same), followed by `changed()`. The four display preferences are read once
// from the preferences store and written back on every assignment. Main thread only; work that
// file-system operations report from their threads reaches the model through the main queue,
// a transfer that fails says so in the message line, the log and the activity list,
// and callbacks that arrive after the model is gone do nothing (except that a downloaded file
// is still opened, and a temporary download still answers its caller).

#include "Core/Utils/Url.h"
#include "Files/FileSystem.h"
#include "Platform/MainQueue.h"
#include "Platform/UrlOpener.h"
#include "Platform/UserDefaults.h"

#include <QColor>
#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orbilane {

class AndroidBrowserModel : public QObject {
    Q_OBJECT
public:
    using Items = FileSystem::Items;

    struct TransferStatus {
        std::string label;
        std::int64_t transferred = 0;
        std::int64_t total = 0;
        bool operator==(const TransferStatus&) const = default;
    };

    struct Crumb {
        std::string title;
        Url url;
    };

    enum class SortKey { name, size, date };

    static constexpr const char* viewModeKey = "browserViewMode";
    static constexpr const char* sortKeyKey = "browserSortKey";
    static constexpr const char* sortDescendingKey = "browserSortDescending";
    static constexpr const char* showHiddenKey = "browserShowHidden";

    // Where the model reaches beyond the file system. Empty members take the program's own:
    // MainQueue::main() (else Qt's event loop), the desktop's opener, the user's download folder.
    struct Environment {
        std::shared_ptr<MainQueue> mainQueue;
        std::shared_ptr<UrlOpener> opener;
        std::function<std::filesystem::path()> downloadsFolder;
        // The private folder that temporary downloads go under (FileSystem::tempDownloadsDirectory).
        std::function<Url()> temporaryFolder;
    };

    // Reads the preferences from `preferences` (an in-memory store when null) and starts
    // listing the file system's default place.
    AndroidBrowserModel(std::shared_ptr<FileSystem> fileSystem, std::shared_ptr<UserDefaults> preferences,
                        Environment environment = {}, QObject* parent = nullptr);
    ~AndroidBrowserModel() override;

    // ---- Published members

    const Items& entries() const { return entries_; }
    const std::vector<Url>& pathStack() const { return pathStack_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& statusMessage() const { return statusMessage_; }
    const std::string& searchQuery() const { return searchQuery_; }
    const std::string& viewModeRaw() const { return viewModeRaw_; }
    const std::string& sortKeyRaw() const { return sortKeyRaw_; }
    bool sortDescending() const { return sortDescending_; }
    bool showHidden() const { return showHidden_; }
    const std::vector<Url>& clipboard() const { return clipboard_; }
    bool clipboardIsCut() const { return clipboardIsCut_; }
    // Absolute URL texts of the selected items.
    const std::set<std::string>& selection() const { return selection_; }
    const std::optional<TransferStatus>& transfer() const { return transfer_; }

    void setEntries(Items entries);
    void setPathStack(std::vector<Url> stack);
    void setIsLoading(bool loading);
    void setStatusMessage(std::optional<std::string> message);
    void setSearchQuery(std::string query);
    void setViewModeRaw(std::string mode);
    void setSortKeyRaw(std::string key);
    void setSortDescending(bool descending);
    void setShowHidden(bool show);
    void setClipboard(std::vector<Url> urls);
    void setClipboardIsCut(bool cut);
    void setSelection(std::set<std::string> selection);
    void setTransfer(std::optional<TransferStatus> transfer);

    // ---- Other members

    const std::shared_ptr<FileSystem>& fileSystem() const { return fileSystem_; }
    const std::shared_ptr<FileOperation>& transferOperation() const { return transferOperation_; }
    bool isSelected(const FileItem& item) const;

    // ---- Computed on every read

    // The listing with hidden items and the search applied, sorted: folders first, then by the
    // key; descending is the exact reverse of ascending within folders and within files.
    Items shownEntries() const;
    std::optional<Url> currentURL() const;
    std::vector<Crumb> crumbs() const;
    SortKey sortKey() const;

    // ---- Commands

    void openDirectory(const Url& folder);
    // Selects only the item; with `toggle` (Ctrl held) adds or removes it instead.
    void select(const FileItem& item, bool toggle = false);
    // The selected items as shown when `item` is selected, else the item alone.
    Items targets(const std::shared_ptr<FileItem>& item) const;
    void openFile(const FileItem& item);
    void saveToDownloads(const FileItem& item);
    void remove(const FileItem& item);
    void rename(const FileItem& item, const std::string& newName);
    void createFolder(const std::string& name);
    void copyToClipboard(const Items& items, bool cut);
    void paste();
    void upload(const Url& localUrl);
    using TempCompletion = std::function<void(std::optional<Url> file, std::optional<FileError> error)>;
    // Downloads `url` into a new folder of its own under the temporary folder. `completion`
    // runs once: at once when that folder cannot be made, else on the thread that finishes the
    // download.
    void downloadTemp(const std::string& name, const Url& url, TempCompletion completion);
    // Cancels the transfer of the bar and hides the bar.
    void willClose();

    // A name the phone reports as one local path component: "/" becomes "_", and a name that
    // would point elsewhere ("", ".", "..") gets a "_" in front.
    static std::string localName(const std::string& name);
    // The label of the transfer bar: Downloading “name”…
    static std::string transferLabel(const std::string& verb, const std::string& name);

signals:
    void entriesChanged();
    void pathStackChanged();
    void isLoadingChanged();
    void statusMessageChanged();
    void searchQueryChanged();
    void viewModeRawChanged();
    void sortKeyRawChanged();
    void sortDescendingChanged();
    void showHiddenChanged();
    void clipboardChanged();
    void clipboardIsCutChanged();
    void selectionChanged();
    void transferChanged();
    // After any of the above.
    void changed();

private:
    // Emits the member's signal, then changed().
    void publish(void (AndroidBrowserModel::*signal)());
    std::int64_t beginTransfer(const std::shared_ptr<FileOperation>& operation, const std::string& verb,
                               const std::string& name);
    // How a failed transfer is told: a format with the file's name, the device's and the
    // reason ("Could not save “%1” from %2: %3").
    struct Failure {
        const char* format = nullptr;
        std::string name;
    };
    // A finished operation reloads the folder; a failure shows in the message line, as the
    // error's own text or, with `failure`, also in the log and the activity list.
    void run(const std::shared_ptr<FileOperation>& operation, std::function<void()> then = {},
             std::optional<Failure> failure = std::nullopt);
    void transferFailed(const Failure& failure, const FileError& error);
    // Posts `fn` to the main queue, run only while the model exists.
    void postAlive(std::function<void(AndroidBrowserModel&)> fn) const;
    void clearTransferIfCurrent(std::int64_t token);
    void listingArrived(const Url& folder, std::uint64_t sequence, Result<Items, FileError> result);

    std::shared_ptr<FileSystem> fileSystem_;
    std::shared_ptr<UserDefaults> preferences_;
    Environment environment_;

    Items entries_;
    std::vector<Url> pathStack_;
    bool isLoading_ = false;
    std::optional<std::string> statusMessage_;
    std::string searchQuery_;
    std::string viewModeRaw_ = "grid";
    std::string sortKeyRaw_ = "name";
    bool sortDescending_ = false;
    bool showHidden_ = false;
    std::vector<Url> clipboard_;
    bool clipboardIsCut_ = false;
    std::set<std::string> selection_;
    std::optional<TransferStatus> transfer_;

    std::int64_t transferToken_ = 0;
    std::shared_ptr<FileOperation> transferOperation_;
    // Each listing request's number; a listing older than the latest request is dropped.
    std::uint64_t listingSequence_ = 0;
    // Held weakly by callbacks from other threads; checked on the main thread.
    std::shared_ptr<AndroidBrowserModel*> lifetime_;
};

// The colour of an item's icon, by its kind (folder, image, video, …).
QColor typeColor(const std::string& name, bool isDirectory);

}  // namespace orbilane
