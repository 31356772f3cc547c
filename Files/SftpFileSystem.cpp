#include "Files/SftpFileSystem.h"

#include "Core/Utils/PeerText.h"
#include "Files/BackgroundWork.h"
#include "Files/LibsshSession.h"
#include "Platform/AtomicFile.h"
#include "Platform/Log.h"

#include <QCollator>
#include <QString>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

namespace orbilane {

namespace {

FileError cancelled() { return FileError::sftp(SftpError::operationCancelled); }

// A name the server sent that cannot name a child of its folder: logged and left out.
void logSkipped(std::string_view serverName, const Url& folder) {
    if (serverName == "." || serverName == "..") return;
    Logger::filesystem().notice("Skipping the entry \"{}\" of {}: not a name inside that folder", peerText(serverName),
                                folder.string());
}

Result<void, FileError> writeAll(int fd, const char* data, std::size_t size, const Url& url) {
    while (size > 0) {
        const auto n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(FileError::posix(errno, url));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Reads up to `size` bytes, fewer only at the end of the file.
Result<std::size_t, FileError> readFull(int fd, char* data, std::size_t size, const Url& url) {
    std::size_t filled = 0;
    while (filled < size) {
        const auto n = ::read(fd, data + filled, size - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(FileError::posix(errno, url));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

std::optional<SftpLocalSpace> statvfsSpace(int fd) {
    struct statvfs info {};
    if (::fstatvfs(fd, &info) != 0) return std::nullopt;
    return SftpLocalSpace{static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
                          static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize};
}

// The longest name the folder takes.
std::size_t nameMaxOf(const std::string& folder) {
    const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Watches one copy from the main queue: when the copy has made no step for the time-out, the
// session it waits on is broken off, so that its blocked call fails instead of waiting for a
// server that stopped answering.
class SftpStallWatch : public std::enable_shared_from_this<SftpStallWatch> {
public:
    SftpStallWatch(std::shared_ptr<MainQueue> queue, MainQueue::Duration timeout, std::weak_ptr<SftpSession> session)
        : queue_(std::move(queue)), timeout_(timeout), session_(std::move(session)) {}
    ~SftpStallWatch() { stop(); }

    void start() {
        step();
        arm(timeout_);
    }
    // From the copy's thread.
    void step() {
        if (queue_) lastStep_ = queue_->now().time_since_epoch().count();
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        if (check_) check_->cancel();
        check_.reset();
    }
    bool stalled() const { return stalled_; }

private:
    void arm(MainQueue::Duration delay) {
        std::lock_guard lock(mutex_);
        if (stopped_ || !queue_) return;
        check_ = queue_->postAfter(delay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->check();
        });
    }
    void check() {
        const auto idle = queue_->now().time_since_epoch() - MainQueue::Duration(lastStep_.load());
        if (idle < timeout_) {
            arm(timeout_ - idle);
            return;
        }
        stalled_ = true;
        if (auto session = session_.lock()) session->interrupt();
    }

    const std::shared_ptr<MainQueue> queue_;
    const MainQueue::Duration timeout_;
    const std::weak_ptr<SftpSession> session_;
    std::atomic<MainQueue::Duration::rep> lastStep_{0};
    std::atomic<bool> stalled_{false};
    std::mutex mutex_;
    bool stopped_ = false;
    std::shared_ptr<ScheduledCall> check_;
};

Result<std::shared_ptr<SftpFileSystem>, FileError> SftpFileSystem::connect(Parameters parameters,
                                                                          Environment environment) {
    if (!environment.connector) environment.connector = LibsshSession::connect;
    if (!environment.queue) environment.queue = MainQueue::main();
    std::string path = parameters.path;
    if (!path.ends_with('/')) path += '/';
    auto root = Url::fromParts("sftp", parameters.host, parameters.port, parameters.user, std::nullopt, path,
                               std::nullopt);
    if (!root) return unexpected(FileError::sftp(SftpError::rootUrlInitializationFailed));
    auto fileSystem = std::make_shared<SftpFileSystem>(Passkey{}, std::move(parameters), std::move(*root),
                                                       std::move(environment));
    const auto& p = fileSystem->parameters_;
    Logger::filesystem().debug("Connecting to SFTP server at {}:{}", peerText(p.host), fileSystem->port());
    auto browse = fileSystem->env_.connector(fileSystem->endpoint());
    if (!browse) return unexpected(browse.error());
    fileSystem->browseClient_ = std::move(*browse);
    Logger::filesystem().debug("Main SFTP client connected");
    return fileSystem;
}

SftpFileSystem::SftpFileSystem(Passkey, Parameters parameters, Url rootUrl, Environment environment)
    : parameters_(std::move(parameters)), rootUrl_(std::move(rootUrl)), env_(std::move(environment)) {}

SftpFileSystem::~SftpFileSystem() {
    Logger::filesystem().debug("SftpFileSystem deinit: Cancelling all operations and closing connections");
    thumbnailQueue_.cancelAll();
    std::shared_ptr<SftpSession> operations;
    std::shared_ptr<SftpSessionPool> pool;
    {
        std::lock_guard lock(sessionsLock_);
        closed_ = true;
        operations = std::move(fileOperationsClient_);
        pool = std::move(thumbnailPool_);
    }
    BackgroundWork::start([browse = std::move(browseClient_), operations = std::move(operations),
                           pool = std::move(pool)] {
        if (browse) browse->close();
        if (operations) operations->close();
        if (pool) pool->shutdown();
    });
}

SftpEndpoint SftpFileSystem::endpoint() const {
    return {parameters_.host, port(), parameters_.user, parameters_.password, parameters_.knownHostsPath};
}

Result<std::shared_ptr<SftpSession>, FileError> SftpFileSystem::operationsSession() {
    {
        std::lock_guard lock(sessionsLock_);
        if (fileOperationsClient_ && fileOperationsClient_->isActive()) return fileOperationsClient_;
        // A stalled copy breaks its session off: the next change connects again.
        if (fileOperationsClient_) {
            Logger::filesystem().notice("The file operations' SFTP session broke; connecting again");
        }
    }
    auto opened = env_.connector(endpoint());
    if (!opened) {
        Logger::filesystem().error("SFTP session for file operations failed: {}", opened.error().description());
        return unexpected(opened.error());
    }
    std::lock_guard lock(sessionsLock_);
    if (closed_) {
        BackgroundWork::start([session = *opened] { session->close(); });
        return unexpected(FileError::sftp(SftpError::connectionFailed));
    }
    fileOperationsClient_ = *opened;
    Logger::filesystem().debug("SFTP client for file operations connected");
    return fileOperationsClient_;
}

void SftpFileSystem::warmOperationsSession() {
    if (operationsWarmed_.exchange(true)) return;
    // On the changes' queue, so a change queued meanwhile waits for this login instead of
    // starting one of its own.
    fileOperationsQueue_.addBlock([weak = weak_from_this()] {
        if (auto self = weak.lock()) (void)self->operationsSession();
    });
}

std::shared_ptr<SftpSessionPool> SftpFileSystem::thumbnailPool() {
    std::lock_guard lock(sessionsLock_);
    if (!thumbnailPool_ && !closed_) {
        thumbnailPool_ = SftpSessionPool::create(endpoint(), parameters_.poolSize, env_.connector);
    }
    return thumbnailPool_;
}

std::uint64_t SftpFileSystem::reserveFor(std::uint64_t fileSystemSize) {
    return std::min(std::max(reserveBytes, fileSystemSize / 100 * reservePercent), fileSystemSize / 4);
}

std::string SftpFileSystem::partName(const std::string& name, std::size_t nameMax) {
    static constexpr std::string_view suffix = ".part";
    if (name.size() + suffix.size() <= nameMax) return name + std::string(suffix);
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const unsigned char c : name) hash = (hash ^ c) * 16777619u;
    const std::string tag = fmt::format("~{:08x}", hash);
    std::size_t keep = std::min(name.size(), nameMax - std::min(nameMax, tag.size() + suffix.size()));
    // Never inside a UTF-8 character.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + tag + std::string(suffix);
}

Result<void, FileError> SftpFileSystem::checkRoom(int fd, const Url& source) const {
    const auto space = parameters_.room.space ? parameters_.room.space(fd) : statvfsSpace(fd);
    if (!space) return {};
    const auto reserve = reserveFor(space->size);
    if (space->available >= reserve + roomCheckInterval) return {};
    Logger::filesystem().error("Download of {} stopped: {} MiB free on its disk, which keeps {} MiB",
                               peerText(source.string(), 512), space->available >> 20, reserve >> 20);
    return unexpected(FileError::fileSystem(FileSystemError::copyFailed, source,
                                            fmt::format("stopped, the disk must keep {} MiB free", reserve >> 20)));
}

std::string SftpFileSystem::remotePath(const Url& url) {
    std::string path = url.path();
    if (path.empty()) return "/";
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
}

std::shared_ptr<FileItem> SftpFileSystem::itemFor(const SftpEntry& entry, const Url& parent) {
    return itemFor(entry, std::make_shared<const Url>(parent));
}

std::shared_ptr<FileItem> SftpFileSystem::itemFor(const SftpEntry& entry, const std::shared_ptr<const Url>& parent) {
    auto name = childName(entry.name);
    if (!name) {
        logSkipped(entry.name, *parent);
        return nullptr;
    }
    const bool isDirectory = entry.attributes.isDirectory();
    int flags = FileItemFlags::isReadable | FileItemFlags::isWritable;
    if (isDirectory) flags |= FileItemFlags::isDirectory;
    if (name->starts_with('.')) flags |= FileItemFlags::isHidden;
    std::optional<FileItem::Date> modate;
    if (entry.attributes.modified) modate = FileItem::Date(std::chrono::seconds(*entry.attributes.modified));
    const auto& icon = FileItem::iconFor(*name, isDirectory);
    return std::make_shared<FileItem>(parent, std::move(*name), icon, flags, entry.attributes.clampedSize(), modate);
}

void SftpFileSystem::sortForListing(Items& items) {
    // Folders first, then by name as people read them. Each name becomes a Qt string once:
    // converting both names at each of some n log n comparisons cost more than comparing them.
    // (The collator's sort keys would be quicker still, but ignore its case setting in the C
    // locale.)
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<QString> names;
    names.reserve(items.size());
    for (const auto& item : items) names.push_back(QString::fromStdString(item->name()));
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (items[a]->isDirectory() != items[b]->isDirectory()) return items[a]->isDirectory();
        return collator.compare(names[a], names[b]) < 0;
    });
    Items sorted;
    sorted.reserve(items.size());
    for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

void SftpFileSystem::load(const Url& folder, LoadHandler handler) {
    browseQueue_.addBlock([weak = weak_from_this(), queue = env_.queue, folder, handler = std::move(handler)] {
        auto self = weak.lock();
        auto session = self ? self->browseClient_ : nullptr;
        if (!session) {
            queue->post([handler] { handler(unexpected(FileError::sftp(SftpError::connectionFailed)), std::nullopt); });
            return;
        }
        auto entries = session->list(remotePath(folder));
        self->warmOperationsSession();
        if (!entries) {
            Logger::filesystem().error("Failed to list directory {}: {}", folder.path(), entries.error().description());
            queue->post([handler, error = entries.error()] { handler(unexpected(error), std::nullopt); });
            return;
        }
        // Every entry shares the folder's URL.
        const auto parent = std::make_shared<const Url>(folder);
        Items items;
        items.reserve(entries->size());
        for (const auto& entry : *entries) {
            if (auto item = itemFor(entry, parent)) items.push_back(std::move(item));
        }
        entries->clear();
        entries->shrink_to_fit();
        sortForListing(items);
        queue->post([handler, items = std::move(items)]() mutable { handler(std::move(items), std::nullopt); });
    });
}

std::shared_ptr<FileOperation> SftpFileSystem::enqueue(FileOperation::Kind kind, std::optional<Url> source,
                                                       std::optional<Url> destination, Work work) {
    auto operation = std::make_shared<FileOperation>(kind, std::move(source), std::move(destination));
    operation->addBlock([weak = weak_from_this(), weakOperation = std::weak_ptr<FileOperation>(operation),
                         work = std::move(work)] {
        auto operation = weakOperation.lock();
        if (!operation) return;
        auto self = weak.lock();
        if (!self) {
            operation->fail(FileError::sftp(SftpError::connectionFailed));
            return;
        }
        self->operationsWarmed_ = true;
        auto session = self->operationsSession();
        if (!session) {
            operation->fail(session.error());
            return;
        }
        auto done = work(*self, **session, *operation);
        if (done) {
            operation->succeed();
        } else {
            operation->fail(done.error());
        }
    });
    fileOperationsQueue_.add(operation);
    return operation;
}

void SftpFileSystem::stepped() {
    if (copyWatch_) copyWatch_->step();
}

void SftpFileSystem::willAddFile(const Url& url, const std::shared_ptr<FileOperation>& operation) {
    env_.queue->post([weak = weak_from_this(), url, operation] {
        auto self = weak.lock();
        if (!self) return;
        if (auto delegate = self->delegate()) delegate->fileSystemWillAddFile(*self, url, operation);
    });
}

std::shared_ptr<FileOperation> SftpFileSystem::remove(const Url& url) {
    return enqueue(FileOperation::Kind::remove, url, std::nullopt,
                   [url](SftpFileSystem& self, SftpSession& session, FileOperation&) -> Result<void, FileError> {
                       if (url.hasDirectoryPath()) return self.deleteRemoteDirectory(url, session);
                       return session.remove(remotePath(url));
                   });
}

std::shared_ptr<FileOperation> SftpFileSystem::copy(const Url& source, const Url& destination) {
    return enqueue(
        FileOperation::Kind::copy, source, destination,
        [source, destination](SftpFileSystem& self, SftpSession& session,
                              FileOperation& operation) -> Result<void, FileError> {
            const bool sourceInside = self.isUnderRoot(source);
            // Neither end on the server: nothing this file system could copy.
            if (!sourceInside && !self.isUnderRoot(destination)) {
                return unexpected(FileError::fileSystem(FileSystemError::invalidUrl, destination));
            }
            auto target = self.nonExistingUrl(destination, session);
            if (!target) return unexpected(target.error());
            operation.setDestination(*target);
            self.willAddFile(*target, std::static_pointer_cast<FileOperation>(operation.shared_from_this()));
            const IsCancelled isCancelled = [&operation] { return operation.isCancelled(); };
            const bool targetInside = self.isUnderRoot(*target);
            self.copyWatch_ = std::make_shared<SftpStallWatch>(self.env_.queue, self.parameters_.timing.stallTimeout,
                                                               self.fileOperationsClient_);
            self.copyWatch_->start();
            self.unchecked_ = 0;
            Result<void, FileError> copied;
            if (sourceInside && targetInside) {
                copied = self.copyRemoteToRemote(source, *target, session, isCancelled);
            } else if (sourceInside) {
                copied = self.download(source, *target, session, isCancelled,
                                       [&operation](std::int64_t done, std::int64_t total) {
                                           operation.reportProgress(done, total);
                                       });
            } else {
                copied = self.upload(source, *target, session, isCancelled);
            }
            auto watch = std::exchange(self.copyWatch_, nullptr);
            watch->stop();
            if (copied) return copied;
            if (!watch->stalled()) {
                if (!copied.error().is(SftpError::operationCancelled)) {
                    Logger::filesystem().error("Copy of {} to {} failed: {}", peerText(source.string(), 512),
                                               peerText(target->string(), 512), copied.error().description());
                }
                return copied;
            }
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(self.parameters_.timing.stallTimeout);
            Logger::filesystem().error("Copy of {} stopped: no progress for {} s", source.string(), seconds.count());
            return unexpected(FileError::fileSystem(FileSystemError::copyFailed, source,
                                                    fmt::format("no progress for {} s", seconds.count())));
        });
}

std::shared_ptr<FileOperation> SftpFileSystem::move(const Url& source, const Url& destination) {
    return enqueue(FileOperation::Kind::move, source, destination,
                   [source, destination](SftpFileSystem& self, SftpSession& session,
                                         FileOperation& operation) -> Result<void, FileError> {
                       auto target = self.nonExistingUrl(destination, session);
                       if (!target) return unexpected(target.error());
                       operation.setDestination(*target);
                       self.willAddFile(*target,
                                        std::static_pointer_cast<FileOperation>(operation.shared_from_this()));
                       return session.rename(remotePath(source), remotePath(*target));
                   });
}

std::shared_ptr<FileOperation> SftpFileSystem::createFolder(const Url& url) {
    return enqueue(FileOperation::Kind::createFolder, std::nullopt, url,
                   [url](SftpFileSystem& self, SftpSession& session,
                         FileOperation& operation) -> Result<void, FileError> {
                       auto target = self.nonExistingUrl(url, session);
                       if (!target) return unexpected(target.error());
                       operation.setDestination(*target);
                       self.willAddFile(*target,
                                        std::static_pointer_cast<FileOperation>(operation.shared_from_this()));
                       return session.makeDirectory(remotePath(*target));
                   });
}

Result<bool, FileError> SftpFileSystem::remoteExists(const std::string& path, SftpSession& session) const {
    auto attributes = session.stat(path);
    if (attributes) return true;
    // Only "no such file" means free; any other answer leaves the question open.
    if (isNoSuchFile(attributes.error())) return false;
    return unexpected(attributes.error());
}

Result<Url, FileError> SftpFileSystem::nonExistingUrl(const Url& url, SftpSession& session) const {
    const bool remote = isUnderRoot(url);
    if (!remote && !url.isFileUrl()) return unexpected(FileError::fileSystem(FileSystemError::invalidUrl, url));
    Url candidate = url;
    for (std::size_t tried = 0; tried < maxNameCandidates; ++tried) {
        bool exists = false;
        if (remote) {
            auto found = remoteExists(remotePath(candidate), session);
            if (!found) return unexpected(found.error());
            exists = *found;
        } else {
            struct stat info {};
            exists = ::lstat(remotePath(candidate).c_str(), &info) == 0;
        }
        if (!exists) return candidate;
        candidate = candidate.alternativeForDuplicate();
    }
    return unexpected(FileError::fileSystem(FileSystemError::fileExists, url));
}

Result<void, FileError> SftpFileSystem::forEachChild(const Url& folder, SftpSession& session,
                                                     const IsCancelled* isCancelled, const Visit& visit) {
    auto entries = session.list(remotePath(folder));
    if (!entries) return unexpected(entries.error());
    for (const auto& entry : *entries) {
        const auto name = childName(entry.name);
        if (!name) {
            logSkipped(entry.name, folder);
            continue;
        }
        if (isCancelled && (*isCancelled)()) return unexpected(cancelled());
        stepped();
        const bool isDirectory = entry.attributes.isDirectory();
        auto visited = visit(folder.appendingPathComponent(*name, isDirectory), *name, isDirectory);
        if (!visited) return visited;
    }
    return {};
}

Result<void, FileError> SftpFileSystem::deleteRemoteDirectory(const Url& url, SftpSession& session) {
    const auto path = remotePath(url);
    if (session.removeDirectory(path)) return {};
    auto emptied = forEachChild(url, session, nullptr,
                                [&](const Url& child, const std::string&, bool isDirectory) -> Result<void, FileError> {
                                    return isDirectory ? deleteRemoteDirectory(child, session)
                                                       : session.remove(remotePath(child));
                                });
    if (!emptied) return emptied;
    return session.removeDirectory(path);
}

Result<std::unique_ptr<SftpFile>, FileError> SftpFileSystem::createRemoteFile(const Url& url,
                                                                              SftpSession& session) const {
    Url candidate = url;
    for (std::size_t tried = 0; tried < maxNameCandidates; ++tried) {
        auto file = session.createExclusive(remotePath(candidate));
        if (file) return file;
        const auto& error = file.error();
        const bool mayExist = error.domain == FileError::Domain::sftpStatus &&
                              (error.code == SftpStatus::failure || error.code == SftpStatus::fileAlreadyExists);
        if (!mayExist) return unexpected(error);
        // Servers of version 3 give no "exists" status: ask whether the name was taken meanwhile.
        auto exists = remoteExists(remotePath(candidate), session);
        if (!exists || !*exists) return unexpected(error);
        candidate = candidate.alternativeForDuplicate();
    }
    return unexpected(FileError::fileSystem(FileSystemError::fileExists, url));
}

Result<void, FileError> SftpFileSystem::copyRemoteToRemote(const Url& source, const Url& destination,
                                                           SftpSession& session, const IsCancelled& isCancelled) {
    if (source.hasDirectoryPath()) {
        if (auto made = session.makeDirectory(remotePath(destination)); !made) return made;
        return forEachChild(source, session, &isCancelled,
                            [&](const Url& child, const std::string& name, bool isDirectory) {
                                return copyRemoteToRemote(child, destination.appendingPathComponent(name, isDirectory),
                                                          session, isCancelled);
                            });
    }
    // Reads and writes alternate on the session: no reads sent ahead.
    auto input = session.openForReading(remotePath(source), false);
    if (!input) return unexpected(input.error());
    std::vector<char> block(writeBlockSize);
    std::uint64_t offset = 0;
    auto n = (*input)->read(0, block.data(), block.size());
    if (!n) return unexpected(n.error());
    if (isCancelled()) return unexpected(cancelled());
    auto output = createRemoteFile(destination, session);
    if (!output) return unexpected(output.error());
    while (*n > 0) {
        if (auto written = (*output)->write(offset, std::string_view(block.data(), *n)); !written) return written;
        offset += *n;
        stepped();
        n = (*input)->read(offset, block.data(), block.size());
        if (!n) return unexpected(n.error());
    }
    return (*output)->finish();
}

Result<void, FileError> SftpFileSystem::download(const Url& source, const Url& destination, SftpSession& session,
                                                 const IsCancelled& isCancelled, const Progress& progress) {
    if (source.hasDirectoryPath()) return downloadDirectory(source, destination, session, isCancelled);
    auto target = nonExistingUrl(destination, session);
    if (!target) return unexpected(target.error());
    stepped();
    auto attributes = session.stat(remotePath(source));
    const std::int64_t total = attributes ? attributes->clampedSize() : 0;
    if (progress) progress(0, total);
    // The bytes go to "<name>.part" and take the name only when complete: until then no file
    // under the final name looks whole.
    std::string partPath;
    Fd file;
    const std::filesystem::path folder = std::filesystem::path(remotePath(*target)).parent_path();
    const std::size_t nameMax = nameMaxOf(folder);
    for (std::size_t tried = 0;; ++tried) {
        partPath = (folder / partName(std::filesystem::path(remotePath(*target)).filename(), nameMax)).string();
        file.fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (file.fd >= 0) break;
        // Taken since the probe: the next free name.
        if (errno == EEXIST && tried + 1 < maxNameCandidates) {
            target = nonExistingUrl(target->alternativeForDuplicate(), session);
            if (!target) return unexpected(target.error());
            continue;
        }
        const int error = errno;
        Logger::filesystem().error("Could not create {}: {}", peerText(partPath, 512), std::strerror(error));
        return unexpected(FileError::fileSystem(FileSystemError::copyFailed, *target, "could not create the local file"));
    }
    auto fail = [&](FileError error) -> Result<void, FileError> {
        ::close(file.fd);
        file.fd = -1;
        ::unlink(partPath.c_str());
        return unexpected(std::move(error));
    };
    auto input = session.openForReading(remotePath(source), true);
    if (!input) return fail(input.error());
    std::vector<char> chunk(downloadChunkSize);
    std::int64_t transferred = 0;
    if (isCancelled()) return fail(cancelled());
    for (;;) {
        auto n = (*input)->read(static_cast<std::uint64_t>(transferred), chunk.data(), chunk.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        // The listed size bounds nothing (a file may grow, or never end): the room left does.
        if (unchecked_ + *n > roomCheckInterval) {
            if (auto room = checkRoom(file.fd, source); !room) return fail(room.error());
            unchecked_ = 0;
        }
        if (auto written = writeAll(file.fd, chunk.data(), *n, *target); !written) return fail(written.error());
        unchecked_ += *n;
        transferred += static_cast<std::int64_t>(*n);
        stepped();
        if (progress) progress(transferred, total);
        if (isCancelled()) return fail(cancelled());
    }
    if (::close(file.fd) != 0) {
        const int error = errno;
        file.fd = -1;
        ::unlink(partPath.c_str());
        return unexpected(FileError::posix(error, *target));
    }
    file.fd = -1;
    // Never over a file that took the name meanwhile: the next free one.
    for (std::size_t tried = 0;; ++tried) {
        const int moved = AtomicFile::renameNoReplace(partPath, remotePath(*target));
        if (moved == 0) return {};
        auto next = moved == EEXIST && tried + 1 < maxNameCandidates
                        ? nonExistingUrl(target->alternativeForDuplicate(), session)
                        : Result<Url, FileError>(unexpected(FileError::posix(moved, *target)));
        if (!next) {
            ::unlink(partPath.c_str());
            return unexpected(next.error());
        }
        target = std::move(next);
    }
}

Result<void, FileError> SftpFileSystem::downloadDirectory(const Url& source, const Url& destination,
                                                          SftpSession& session, const IsCancelled& isCancelled) {
    const std::filesystem::path folder = remotePath(destination);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return unexpected(FileError::posix(error.value(), destination));
    // Reused only when it is a real folder, never a link to somewhere else.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder))) {
        return unexpected(FileError::posix(ENOTDIR, destination));
    }
    // Each child lands directly in the local folder: its name holds no "/" and is no "." or "..".
    return forEachChild(source, session, &isCancelled,
                        [&](const Url& child, const std::string& name, bool isDirectory) {
                            const Url childDestination = destination.appendingPathComponent(name, isDirectory);
                            return isDirectory ? downloadDirectory(child, childDestination, session, isCancelled)
                                               : download(child, childDestination, session, isCancelled, nullptr);
                        });
}

Result<void, FileError> SftpFileSystem::upload(const Url& source, const Url& destination, SftpSession& session,
                                               const IsCancelled& isCancelled) {
    if (source.hasDirectoryPath()) return uploadDirectory(source, destination, session, isCancelled);
    auto target = nonExistingUrl(destination, session);
    if (!target) return unexpected(target.error());
    Fd input;
    input.fd = ::open(remotePath(source).c_str(), O_RDONLY | O_CLOEXEC);
    if (input.fd < 0) return unexpected(FileError::posix(errno, source));
    std::vector<char> block(writeBlockSize);
    auto n = readFull(input.fd, block.data(), block.size(), source);
    if (!n) return unexpected(n.error());
    if (isCancelled()) return unexpected(cancelled());
    auto output = createRemoteFile(*target, session);
    if (!output) return unexpected(output.error());
    std::uint64_t offset = 0;
    while (*n > 0) {
        if (auto written = (*output)->write(offset, std::string_view(block.data(), *n)); !written) return written;
        offset += *n;
        stepped();
        n = readFull(input.fd, block.data(), block.size(), source);
        if (!n) return unexpected(n.error());
    }
    return (*output)->finish();
}

Result<void, FileError> SftpFileSystem::uploadDirectory(const Url& source, const Url& destination,
                                                        SftpSession& session, const IsCancelled& isCancelled) {
    if (auto made = session.makeDirectory(remotePath(destination)); !made) return made;
    std::error_code error;
    std::filesystem::directory_iterator children(remotePath(source), error);
    if (error) return unexpected(FileError::posix(error.value(), source));
    for (const auto& child : children) {
        if (isCancelled()) return unexpected(cancelled());
        stepped();
        const auto status = child.symlink_status(error);
        if (error) return unexpected(FileError::posix(error.value(), source));
        const auto name = child.path().filename().string();
        if (std::filesystem::is_symlink(status) && std::filesystem::is_directory(child.path(), error)) {
            // A link to a folder could lead back into this one.
            Logger::filesystem().notice("Not uploading the linked folder {}", child.path().string());
            continue;
        }
        const bool isDirectory = std::filesystem::is_directory(status);
        const Url childSource = Url::fromFilePath(child.path(), isDirectory);
        const Url childDestination = destination.appendingPathComponent(name, isDirectory);
        auto done = isDirectory ? uploadDirectory(childSource, childDestination, session, isCancelled)
                                : upload(childSource, childDestination, session, isCancelled);
        if (!done) return done;
    }
    return {};
}

void SftpFileSystem::loadData(const Url& url, DataHandler handler) {
    struct Answer {
        std::atomic<bool> given{false};
        DataHandler handler;
        std::shared_ptr<MainQueue> queue;
        void operator()(std::optional<std::string> data, std::optional<FileError> error) {
            if (given.exchange(true)) return;
            queue->post([handler = handler, data = std::move(data), error = std::move(error)]() mutable {
                handler(std::move(data), std::move(error));
            });
        }
    };
    auto answer = std::make_shared<Answer>();
    answer->handler = std::move(handler);
    answer->queue = env_.queue;
    const auto key = url.string();
    const auto name = url.lastPathComponent();
    {
        std::lock_guard lock(downloadTasksLock_);
        if (downloadTasks_.count(key)) {
            Logger::filesystem().debug("SftpFileSystem loadData: Download for {} is already queued. Skipping.",
                                       peerText(name));
            (*answer)(std::nullopt, std::nullopt);
            return;
        }
    }
    Logger::filesystem().debug(">>> QUEUEING operation for {}. Current queue size: {}", peerText(name),
                               thumbnailQueue_.operationCount());
    auto operation = std::make_shared<Operation>();
    std::weak_ptr<Operation> weakOperation = operation;
    operation->addBlock([weak = weak_from_this(), weakOperation, url, name, answer] {
        Logger::filesystem().debug(">>> STARTING operation for {}.", peerText(name));
        auto self = weak.lock();
        auto operation = weakOperation.lock();
        if (!self || !operation || operation->isCancelled()) {
            Logger::filesystem().debug(
                "SftpFileSystem loadData: Operation was nil or cancelled before starting for {}.", peerText(name));
            (*answer)(std::nullopt, std::nullopt);
            return;
        }
        auto pool = self->thumbnailPool();
        if (!pool) {
            (*answer)(std::nullopt, FileError::sftp(SftpError::connectionFailed));
            return;
        }
        auto session = pool->acquire();
        auto failed = [&](const FileError& error) {
            if (!operation->isCancelled()) {
                Logger::filesystem().error("SftpFileSystem loadData: Download failed for {}: {}", peerText(name),
                                           error.description());
                (*answer)(std::nullopt, error);
            } else {
                (*answer)(std::nullopt, std::nullopt);
            }
        };
        if (!session) {
            failed(session.error());
            return;
        }
        auto release = [&] { pool->release(*session); };
        if (operation->isCancelled()) {
            Logger::filesystem().debug("SftpFileSystem loadData: Operation cancelled after acquiring session for {}.",
                                       peerText(name));
            release();
            (*answer)(std::nullopt, std::nullopt);
            return;
        }
        Logger::filesystem().debug("SftpFileSystem loadData: Download starting for {}.", peerText(name));
        std::string data;
        auto file = (*session)->openForReading(remotePath(url), true);
        if (!file) {
            failed(file.error());
            release();
            return;
        }
        std::vector<char> chunk(downloadChunkSize);
        for (;;) {
            auto n = (*file)->read(data.size(), chunk.data(), chunk.size());
            if (!n) {
                file->reset();
                failed(n.error());
                release();
                return;
            }
            if (*n == 0) break;
            data.append(chunk.data(), *n);
        }
        file->reset();
        if (operation->isCancelled()) {
            Logger::filesystem().debug("SftpFileSystem loadData: Operation cancelled after download for {}.",
                                       peerText(name));
            release();
            (*answer)(std::nullopt, std::nullopt);
            return;
        }
        Logger::filesystem().debug("SftpFileSystem loadData: Download complete. {} bytes for {}.", data.size(),
                                   peerText(name));
        release();
        (*answer)(std::move(data), std::nullopt);
        Logger::filesystem().debug("SftpFileSystem loadData: <<< Operation FINISHED for {} >>>", peerText(name));
    });
    operation->setCompletion([weak = weak_from_this(), key, name, answer] {
        // A load cancelled before it started ran no block: it is answered here.
        (*answer)(std::nullopt, std::nullopt);
        auto self = weak.lock();
        std::size_t remaining = 0;
        if (self) {
            std::lock_guard lock(self->downloadTasksLock_);
            self->downloadTasks_.erase(key);
            remaining = self->downloadTasks_.size();
        }
        Logger::filesystem().debug("SftpFileSystem: Removed task for {} from tracking. Remaining: {}", peerText(name),
                                   remaining);
    });
    {
        std::lock_guard lock(downloadTasksLock_);
        downloadTasks_[key] = operation;
    }
    thumbnailQueue_.add(operation);
}

void SftpFileSystem::cancelLoad(const Url& url) {
    std::lock_guard lock(downloadTasksLock_);
    auto found = downloadTasks_.find(url.string());
    if (found == downloadTasks_.end()) return;
    if (!found->second->isFinished() && !found->second->isCancelled()) {
        found->second->cancel();
        Logger::filesystem().debug("SftpFileSystem: Cancel request for {}.", peerText(url.lastPathComponent()));
    }
}

}  // namespace orbilane
