#pragma once
// The computer's own disks as a FileSystem: root "/", places Home and Downloads. Listing runs
// off the main thread and answers on the main queue with the free space of the folder's file
// system. Changes run on the file system's own queue and never overwrite: a copy never merges
// into or replaces an item and copies links as links; a move is a rename that refuses an
// existing name, or, across file systems, a copy and then the removal of the source. Delete,
// copy and move wait `changeDelay` on their worker before they start. The delegate hears of each
// item a copy, move or new folder is about to make, on the calling thread, before it is queued.

#include "Files/FileSystem.h"
#include "Files/Operation.h"
#include "Platform/MainQueue.h"

#include <chrono>
#include <filesystem>
#include <functional>

namespace orbilane {

class LocalFileSystem final : public FileSystem, public std::enable_shared_from_this<LocalFileSystem> {
public:
    static constexpr std::chrono::seconds defaultChangeDelay{10};
    static constexpr std::size_t operationWidth = 4;

    struct Environment {
        std::shared_ptr<MainQueue> queue;  // empty: MainQueue::main()
        // Blocks the worker for the delay; empty: sleeps.
        std::function<void(std::chrono::milliseconds)> wait;
        std::chrono::milliseconds changeDelay = defaultChangeDelay;
        std::filesystem::path home;       // empty: $HOME
        std::filesystem::path downloads;  // empty: the user's download folder
    };

    LocalFileSystem();
    explicit LocalFileSystem(Environment environment);
    ~LocalFileSystem() override;

    const std::string& name() const override { return name_; }
    const Url& rootUrl() const override { return rootUrl_; }
    const std::vector<Place>& places() const override { return places_; }

    void load(const Url& folder, LoadHandler handler) override;
    std::shared_ptr<FileOperation> remove(const Url& url) override;
    std::shared_ptr<FileOperation> copy(const Url& source, const Url& destination) override;
    std::shared_ptr<FileOperation> move(const Url& source, const Url& destination) override;
    std::shared_ptr<FileOperation> createFolder(const Url& url) override;

    // Free bytes for an unprivileged user on the file system that holds `path`.
    static std::optional<std::int64_t> freeSpace(const std::filesystem::path& path);
    // The folder's entries as items, in the order the system gives them.
    static Result<Items, FileError> list(const Url& folder);
    // The file-system work itself, on the caller's thread.
    static Result<void, FileError> copyItem(const std::filesystem::path& source, const std::filesystem::path& destination);
    static Result<void, FileError> moveItem(const std::filesystem::path& source, const std::filesystem::path& destination);
    static Result<void, FileError> removeItem(const std::filesystem::path& path);

private:
    using Work = std::function<Result<void, FileError>()>;
    std::shared_ptr<FileOperation> enqueue(FileOperation::Kind kind, std::optional<Url> source,
                                           std::optional<Url> destination, bool delayed, Work work);

    Environment env_;
    std::string name_ = "Computer";
    Url rootUrl_;
    std::vector<Place> places_;
    OperationQueue listQueue_{2};
    OperationQueue fileOperationQueue_{operationWidth};
};

}  // namespace orbilane
