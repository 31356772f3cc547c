#pragma once
// The file system of a phone's SFTP server. Two sessions of its own (one for listings, one for
// changes, so a long transfer never blocks browsing) and a pool of six more for whole-file
// loads. Connecting logs in the listing session only, so a window shows its folder one login
// after start; the changes' session logs in after the first listing (or for the first change),
// and the pool, its sessions side by side, on the first whole-file load. Changes run one at a time on their own queue; new files and folders never replace
// existing ones (a taken name moves on to name(1), name(2), ...), and a name the server sends
// that could reach outside its folder is skipped. A download is written as "name.part" (its
// name shortened when that would pass the folder's name limit) and takes its name only once
// complete; it stops before it would leave the local disk short of room, however long the
// server's file turns out to be; a copy that makes no progress for the stall time-out fails.
// Releasing the file system closes its sessions on a thread of their own.

#include "Files/FileSystem.h"
#include "Files/Operation.h"
#include "Files/SftpSession.h"
#include "Files/SftpSessionPool.h"
#include "Platform/MainQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orbilane {

class SftpStallWatch;

struct SftpFileSystemTiming {
    // A copy that has moved no bytes for this long fails: its session is broken off, so a
    // server that stopped answering leaves no transfer hanging.
    MainQueue::Duration stallTimeout = std::chrono::seconds(30);
};

// The local file system a download writes to, as far as room goes.
struct SftpLocalSpace {
    std::uint64_t size = 0;       // bytes in all
    std::uint64_t available = 0;  // bytes free to this user
};

struct SftpFileSystemRoom {
    // The space of the file system holding the open file `fd`; none when unknown (the download
    // then goes on). Empty: fstatvfs.
    std::function<std::optional<SftpLocalSpace>(int fd)> space;
};

class SftpFileSystem final : public FileSystem, public std::enable_shared_from_this<SftpFileSystem> {
    struct Passkey {};

public:
    static constexpr std::size_t thumbnailConcurrentOperationCount = 16;
    static constexpr std::size_t thumbnailSessionPoolSize = 6;
    // Bytes per read request of a download, and per step of an upload or a copy (the session
    // splits a step into write requests of its own size and keeps several in flight).
    static constexpr std::size_t downloadChunkSize = 0x80000;
    static constexpr std::size_t writeBlockSize = 248 * 1024;
    // Candidates tried for a free name before giving up with `fileExists`.
    static constexpr std::size_t maxNameCandidates = 10000;
    // A download fails before it would leave less than the larger of these free on the local
    // file system, but asks no more than a quarter of that file system's size, so a small one
    // (the runtime folder's) still takes files. The free space is looked at each time a copy
    // has written this many more bytes, so a file smaller than that always arrives.
    static constexpr std::uint64_t reserveBytes = std::uint64_t{1} << 30;
    static constexpr unsigned reservePercent = 5;
    static constexpr std::uint64_t roomCheckInterval = std::uint64_t{8} << 20;
    // What a download must leave free on a file system of this size.
    static std::uint64_t reserveFor(std::uint64_t fileSystemSize);
    // The name of the partial file for `name` in a folder whose names hold at most `nameMax`
    // bytes: "<name>.part", or, when that is too long, the start of the name with a tag of the
    // whole name, so that names sharing their start keep apart.
    static std::string partName(const std::string& name, std::size_t nameMax);

    using Timing = SftpFileSystemTiming;
    using Room = SftpFileSystemRoom;
    struct Parameters {
        std::string name;
        std::string host;
        std::optional<std::uint16_t> port;  // none: 22, left out of the root URL
        std::string user;
        std::string password;
        std::string path;
        std::string knownHostsPath;  // empty: the program's own
        std::size_t poolSize = thumbnailSessionPoolSize;
        Timing timing;
        SftpFileSystemRoom room;
    };
    struct Environment {
        SftpConnector connector;              // empty: libssh
        std::shared_ptr<MainQueue> queue;     // empty: MainQueue::main()
    };

    // Logs in the listing session; blocks (run it off the main thread).
    static Result<std::shared_ptr<SftpFileSystem>, FileError> connect(Parameters parameters,
                                                                     Environment environment = {});
    SftpFileSystem(Passkey, Parameters parameters, Url rootUrl, Environment environment);
    ~SftpFileSystem() override;

    const std::string& name() const override { return parameters_.name; }
    const Url& rootUrl() const override { return rootUrl_; }
    const std::vector<Place>& places() const override { return places_; }
    const std::string& host() const { return parameters_.host; }
    std::uint16_t port() const { return parameters_.port.value_or(22); }

    void load(const Url& folder, LoadHandler handler) override;
    std::shared_ptr<FileOperation> remove(const Url& url) override;
    std::shared_ptr<FileOperation> copy(const Url& source, const Url& destination) override;
    std::shared_ptr<FileOperation> move(const Url& source, const Url& destination) override;
    std::shared_ptr<FileOperation> createFolder(const Url& url) override;

    // The whole remote file, to the handler on the main thread. Answered exactly once: with the
    // bytes, with an error, or with neither when cancelled or when a load of the URL is already
    // under way.
    using DataHandler = std::function<void(std::optional<std::string> data, std::optional<FileError> error)>;
    void loadData(const Url& url, DataHandler handler);
    void cancelLoad(const Url& url);

    // The server path of a URL: its decoded path without the folder mark.
    static std::string remotePath(const Url& url);
    // The item for one server entry; none for a name that is not a plain child name.
    static std::shared_ptr<FileItem> itemFor(const SftpEntry& entry, const Url& parent);
    // As above, for an entry of a listing whose items share the folder's URL.
    static std::shared_ptr<FileItem> itemFor(const SftpEntry& entry, const std::shared_ptr<const Url>& parent);
    // The order a listing is shown in: folders first, then by name, ignoring case.
    static void sortForListing(Items& items);

private:
    SftpEndpoint endpoint() const;
    // The changes' session, logged in on first use and again after it broke (a stalled copy
    // breaks it off); on its queue only.
    Result<std::shared_ptr<SftpSession>, FileError> operationsSession();
    void warmOperationsSession();
    // The pool, started on first use.
    std::shared_ptr<SftpSessionPool> thumbnailPool();

    using Work = std::function<Result<void, FileError>(SftpFileSystem&, SftpSession&, FileOperation&)>;
    std::shared_ptr<FileOperation> enqueue(FileOperation::Kind kind, std::optional<Url> source,
                                           std::optional<Url> destination, Work work);
    void willAddFile(const Url& url, const std::shared_ptr<FileOperation>& operation);

    Result<Url, FileError> nonExistingUrl(const Url& url, SftpSession& session) const;
    Result<bool, FileError> remoteExists(const std::string& path, SftpSession& session) const;
    Result<void, FileError> deleteRemoteDirectory(const Url& url, SftpSession& session);

    using IsCancelled = std::function<bool()>;
    // Lists `folder` and visits each child whose name stays inside it, in the server's order,
    // stopping at the first error; with `isCancelled`, a cancel before a child stops the walk.
    using Visit = std::function<Result<void, FileError>(const Url& child, const std::string& name, bool isDirectory)>;
    Result<void, FileError> forEachChild(const Url& folder, SftpSession& session, const IsCancelled* isCancelled,
                                         const Visit& visit);

    // Transfers.
    using Progress = std::function<void(std::int64_t, std::int64_t)>;
    Result<void, FileError> copyRemoteToRemote(const Url& source, const Url& destination, SftpSession& session,
                                               const IsCancelled& isCancelled);
    Result<void, FileError> download(const Url& source, const Url& destination, SftpSession& session,
                                     const IsCancelled& isCancelled, const Progress& progress);
    Result<void, FileError> downloadDirectory(const Url& source, const Url& destination, SftpSession& session,
                                              const IsCancelled& isCancelled);
    Result<void, FileError> upload(const Url& source, const Url& destination, SftpSession& session,
                                   const IsCancelled& isCancelled);
    Result<void, FileError> uploadDirectory(const Url& source, const Url& destination, SftpSession& session,
                                            const IsCancelled& isCancelled);
    // A step of the copy under way: bytes moved, a file begun.
    void stepped();

    // Fails when `roomCheckInterval` more bytes would leave the file system of the file `fd`
    // short of its reserve; the error names the download's source.
    Result<void, FileError> checkRoom(int fd, const Url& source) const;

    // A new remote file at the first free name from `url` on.
    Result<std::unique_ptr<SftpFile>, FileError> createRemoteFile(const Url& url, SftpSession& session) const;

    const Parameters parameters_;
    const Url rootUrl_;
    const std::vector<Place> places_;
    const Environment env_;
    std::shared_ptr<SftpSession> browseClient_;
    std::mutex sessionsLock_;
    std::shared_ptr<SftpSession> fileOperationsClient_;
    std::shared_ptr<SftpSessionPool> thumbnailPool_;
    bool closed_ = false;  // the destructor took the sessions
    std::atomic<bool> operationsWarmed_{false};
    OperationQueue browseQueue_{1};
    OperationQueue fileOperationsQueue_{1};
    OperationQueue thumbnailQueue_{thumbnailConcurrentOperationCount};
    // The watch of the copy under way; file operations run one at a time, on their queue's
    // thread, which alone touches it.
    std::shared_ptr<SftpStallWatch> copyWatch_;
    // Bytes the copy under way has written since it last looked at the room left (the files of
    // a folder count together); on that thread too.
    std::uint64_t unchecked_ = 0;
    std::mutex downloadTasksLock_;
    std::map<std::string, std::shared_ptr<Operation>> downloadTasks_;
};

}  // namespace orbilane
