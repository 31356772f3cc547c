#pragma once
// An SFTP session over an in-memory tree, shared by every session made on the same tree, as
// sessions to one server share its disk. A test can inject raw directory entries (names no real
// server would send), make calls fail, and read what was asked (read offsets, call order).

#include "Files/SftpSession.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orbilane::testing {

class MemorySftpTree {
public:
    struct Node {
        bool isDirectory = false;
        std::string data;
    };

    MemorySftpTree() { nodes_["/"] = {true, {}}; }

    void addDirectory(const std::string& path) {
        std::lock_guard lock(mutex);
        nodes_[path] = {true, {}};
    }
    void addFile(const std::string& path, std::string data) {
        std::lock_guard lock(mutex);
        nodes_[path] = {false, std::move(data)};
    }
    bool exists(const std::string& path) const {
        std::lock_guard lock(mutex);
        return nodes_.count(path) > 0;
    }
    std::optional<Node> node(const std::string& path) const {
        std::lock_guard lock(mutex);
        auto found = nodes_.find(path);
        return found == nodes_.end() ? std::nullopt : std::optional<Node>(found->second);
    }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> result;
        for (const auto& [path, node] : nodes_) result.push_back(path);
        return result;
    }

    static std::string parentOf(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == 0 ? "/" : path.substr(0, slash);
    }
    static std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    mutable std::mutex mutex;
    std::map<std::string, Node> nodes_;
    // Entries listed in a folder beyond its real children, as the server would send them.
    std::map<std::string, std::vector<SftpEntry>> extraEntries;
    // Called before each request ("stat", "list", "remove", "rmdir", "mkdir", "rename", "open",
    // "create", "read", "write", "finish") with its path; an error it returns is the answer.
    std::function<std::optional<FileError>(const std::string& call, const std::string& path)> failWith;
    // Holds every request on `path` until the returned promise is set: a test holds the file
    // operations' queue this way while it attaches handlers to what it queues next.
    std::promise<void> hold(const std::string& path) {
        std::promise<void> gate;
        std::lock_guard lock(mutex);
        holds[path] = gate.get_future().share();
        return gate;
    }
    std::map<std::string, std::shared_future<void>> holds;
    // Requests in order, "call path".
    std::vector<std::string> calls;
    std::vector<std::uint64_t> readOffsets;
};

class MemorySftpSession final : public SftpSession {
public:
    explicit MemorySftpSession(std::shared_ptr<MemorySftpTree> tree) : tree_(std::move(tree)) {}

    std::atomic<bool> active{true};
    std::atomic<bool> closed{false};

    bool isActive() override { return active && !closed; }
    void close() override { closed = true; }
    // Like a closed socket: a call held at its path gives up at once.
    void interrupt() override {
        interrupted = true;
        closed = true;
    }
    std::atomic<bool> interrupted{false};

    Result<std::vector<SftpEntry>, FileError> list(const std::string& path) override {
        if (auto error = check("list", path)) return unexpected(*error);
        std::lock_guard lock(tree_->mutex);
        auto found = tree_->nodes_.find(path);
        if (found == tree_->nodes_.end()) return unexpected(noSuchFile());
        if (!found->second.isDirectory) return unexpected(FileError::sftpStatus(SftpStatus::failure, "Not a directory"));
        std::vector<SftpEntry> entries = {{".", directoryAttributes()}, {"..", directoryAttributes()}};
        for (const auto& [child, node] : tree_->nodes_) {
            if (child != "/" && MemorySftpTree::parentOf(child) == path) {
                entries.push_back({MemorySftpTree::nameOf(child), attributesOf(node)});
            }
        }
        auto extra = tree_->extraEntries.find(path);
        if (extra != tree_->extraEntries.end()) entries.insert(entries.end(), extra->second.begin(), extra->second.end());
        return entries;
    }

    Result<SftpAttributes, FileError> stat(const std::string& path) override {
        if (auto error = check("stat", path)) return unexpected(*error);
        std::lock_guard lock(tree_->mutex);
        auto found = tree_->nodes_.find(path);
        if (found == tree_->nodes_.end()) return unexpected(noSuchFile());
        return attributesOf(found->second);
    }

    Result<void, FileError> remove(const std::string& path) override {
        if (auto error = check("remove", path)) return unexpected(*error);
        std::lock_guard lock(tree_->mutex);
        auto found = tree_->nodes_.find(path);
        if (found == tree_->nodes_.end()) return unexpected(noSuchFile());
        if (found->second.isDirectory) return unexpected(FileError::sftpStatus(SftpStatus::failure, "Is a directory"));
        tree_->nodes_.erase(found);
        return {};
    }

    Result<void, FileError> removeDirectory(const std::string& path) override {
        if (auto error = check("rmdir", path)) return unexpected(*error);
        std::lock_guard lock(tree_->mutex);
        auto found = tree_->nodes_.find(path);
        if (found == tree_->nodes_.end()) return unexpected(noSuchFile());
        for (const auto& [child, node] : tree_->nodes_) {
            if (child != "/" && child != path && MemorySftpTree::parentOf(child) == path) {
                return unexpected(FileError::sftpStatus(SftpStatus::failure, "Directory not empty"));
            }
        }
        tree_->nodes_.erase(found);
        return {};
    }

    Result<void, FileError> makeDirectory(const std::string& path) override {
        if (auto error = check("mkdir", path)) return unexpected(*error);
        std::lock_guard lock(tree_->mutex);
        if (tree_->nodes_.count(path)) return unexpected(FileError::sftpStatus(SftpStatus::failure, "File exists"));
        if (!tree_->nodes_.count(MemorySftpTree::parentOf(path))) return unexpected(noSuchFile());
        tree_->nodes_[path] = {true, {}};
        return {};
    }

    Result<void, FileError> rename(const std::string& from, const std::string& to) override {
        if (auto error = check("rename", from)) return unexpected(*error);
        std::lock_guard lock(tree_->mutex);
        if (!tree_->nodes_.count(from)) return unexpected(noSuchFile());
        if (tree_->nodes_.count(to)) return unexpected(FileError::sftpStatus(SftpStatus::failure, "File exists"));
        std::map<std::string, MemorySftpTree::Node> moved;
        for (auto it = tree_->nodes_.begin(); it != tree_->nodes_.end();) {
            if (it->first == from || it->first.starts_with(from + "/")) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = tree_->nodes_.erase(it);
            } else {
                ++it;
            }
        }
        tree_->nodes_.merge(moved);
        return {};
    }

    Result<std::unique_ptr<SftpFile>, FileError> openForReading(const std::string& path, bool) override {
        if (auto error = check("open", path)) return unexpected(*error);
        std::lock_guard lock(tree_->mutex);
        auto found = tree_->nodes_.find(path);
        if (found == tree_->nodes_.end()) return unexpected(noSuchFile());
        return std::unique_ptr<SftpFile>(std::make_unique<File>(this, path));
    }

    Result<std::unique_ptr<SftpFile>, FileError> createExclusive(const std::string& path) override {
        if (auto error = check("create", path)) return unexpected(*error);
        std::lock_guard lock(tree_->mutex);
        if (tree_->nodes_.count(path)) return unexpected(FileError::sftpStatus(SftpStatus::failure, "Failure"));
        if (!tree_->nodes_.count(MemorySftpTree::parentOf(path))) return unexpected(noSuchFile());
        tree_->nodes_[path] = {false, {}};
        return std::unique_ptr<SftpFile>(std::make_unique<File>(this, path));
    }

    static FileError noSuchFile() { return FileError::sftpStatus(SftpStatus::noSuchFile, "No such file"); }

private:
    class File final : public SftpFile {
    public:
        File(MemorySftpSession* session, std::string path) : session_(session), path_(std::move(path)) {}
        Result<std::size_t, FileError> read(std::uint64_t offset, char* buffer, std::size_t length) override {
            if (auto error = session_->check("read", path_)) return unexpected(*error);
            std::lock_guard lock(session_->tree_->mutex);
            session_->tree_->readOffsets.push_back(offset);
            auto found = session_->tree_->nodes_.find(path_);
            if (found == session_->tree_->nodes_.end()) return unexpected(noSuchFile());
            const auto& data = found->second.data;
            if (offset >= data.size()) return std::size_t{0};
            const auto n = std::min<std::size_t>(length, data.size() - offset);
            std::copy_n(data.data() + offset, n, buffer);
            return n;
        }
        Result<void, FileError> write(std::uint64_t offset, std::string_view bytes) override {
            if (auto error = session_->check("write", path_)) return unexpected(*error);
            std::lock_guard lock(session_->tree_->mutex);
            auto& data = session_->tree_->nodes_[path_].data;
            if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size());
            std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
            return {};
        }
        // A refusal of a write the server answers late comes back here.
        Result<void, FileError> finish() override {
            if (auto error = session_->check("finish", path_)) return unexpected(*error);
            return {};
        }

    private:
        MemorySftpSession* session_;
        std::string path_;
    };

    std::optional<FileError> check(const std::string& call, const std::string& path) {
        std::function<std::optional<FileError>(const std::string&, const std::string&)> hook;
        std::shared_future<void> held;
        {
            std::lock_guard lock(tree_->mutex);
            tree_->calls.push_back(call + " " + path);
            hook = tree_->failWith;
            auto found = tree_->holds.find(path);
            if (found != tree_->holds.end()) held = found->second;
        }
        if (held.valid()) {
            while (!closed && held.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            }
        }
        if (closed) return FileError::ssh(-1, "Socket closed");
        return hook ? hook(call, path) : std::nullopt;
    }
    static SftpAttributes directoryAttributes() { return {0, 040755, 0}; }
    static SftpAttributes attributesOf(const MemorySftpTree::Node& node) {
        if (node.isDirectory) return directoryAttributes();
        return {node.data.size(), 0100644, 1700000000};
    }

    std::shared_ptr<MemorySftpTree> tree_;
};

// A connector over one tree; counts what it opened and can refuse.
struct MemorySftpServer {
    std::shared_ptr<MemorySftpTree> tree = std::make_shared<MemorySftpTree>();
    std::atomic<int> opened{0};
    std::atomic<bool> refuse{false};
    std::mutex mutex;
    std::vector<std::shared_ptr<MemorySftpSession>> sessions;

    SftpConnector connector() {
        return [this](const SftpEndpoint&) -> Result<std::shared_ptr<SftpSession>, FileError> {
            if (refuse) return unexpected(FileError::ssh(-1, "Connection refused"));
            ++opened;
            auto session = std::make_shared<MemorySftpSession>(tree);
            std::lock_guard lock(mutex);
            sessions.push_back(session);
            return std::shared_ptr<SftpSession>(session);
        };
    }
};

}  // namespace orbilane::testing
