#include "Files/LibsshSession.h"

#include "Core/Utils/PeerText.h"
#include "Files/SftpWire.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>

namespace orbilane {

namespace {

class LibsshFile;

struct Handles {
    std::mutex mutex;
    // Open files, which may have read or write requests in flight. Their replies must be
    // collected before any other request: libssh reads one more packet before it looks for a
    // reply it already holds, so a read reply taken in by another request's wait would never be
    // found, and the replies to our own writes are ours to read; while the client sits in a long
    // write, unread replies would also fill the channel's window and stall the server.
    std::set<LibsshFile*> files;

    // Collects every file's replies; `except` keeps its writes in flight.
    void drainFiles(LibsshFile* except = nullptr);
    ssh_session ssh = nullptr;
    sftp_session sftp = nullptr;
    // Also set when a reply to one of our writes could not be read: the channel is then out of
    // step, and no further request could be answered.
    bool closed = false;
    // The connection's socket, for interrupt(), which does not wait for `mutex`: -1 once the
    // session is closed, so that a number the system gave to another file is never shut down.
    std::mutex socketMutex;
    int socket = -1;
    std::atomic<bool> interrupted{false};

    void forgetSocket() {
        std::lock_guard lock(socketMutex);
        socket = -1;
    }

    ~Handles() {
        forgetSocket();
        if (sftp) sftp_free(sftp);
        if (ssh) {
            ssh_disconnect(ssh);
            ssh_free(ssh);
        }
    }

    FileError sshError() const { return FileError::ssh(ssh_get_error_code(ssh), ssh_get_error(ssh)); }
    // The server's status when it sent one, else the connection's error.
    FileError sftpError(const std::string& /*path*/) const {
        const int status = sftp ? sftp_get_error(sftp) : 0;
        if (status > 0) return FileError::sftpStatus(status, ssh_get_error(ssh));
        return sshError();
    }
    FileError closedError() const { return FileError::sftp(SftpError::connectionFailed); }
};

// The path for the error's URL: server paths are absolute already.
std::string pathOf(const std::string& path) { return path.starts_with('/') ? path.substr(1) : path; }

SftpAttributes attributesOf(sftp_attributes attributes) {
    SftpAttributes result;
    if (attributes->flags & SSH_FILEXFER_ATTR_SIZE) result.size = attributes->size;
    if (attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS) result.permissions = attributes->permissions;
    if (attributes->flags & SSH_FILEXFER_ATTR_ACMODTIME) result.modified = attributes->mtime;
    return result;
}

class LibsshFile final : public SftpFile {
public:
    LibsshFile(std::shared_ptr<Handles> handles, sftp_file file, std::string path, bool readAhead)
        : handles_(std::move(handles)), file_(file), path_(std::move(path)), readAhead_(readAhead) {
        handles_->files.insert(this);
    }

    ~LibsshFile() override {
        std::lock_guard lock(handles_->mutex);
        if (!handles_->closed) handles_->drainFiles();
        if (!handles_->closed) sftp_close(file_);
        handles_->files.erase(this);
    }

    // Collects the replies of reads sent ahead that will not be used.
    void drainReads() {
        if (handles_->closed) {
            pending_.clear();
            carry_.clear();
            return;
        }
        std::vector<char> scratch(LibsshSession::readRequestSize);
        while (!pending_.empty()) {
            const auto request = pending_.front();
            pending_.pop_front();
            // libssh answers every read after an end-of-file reply from its flag without taking
            // the reply off the channel; we keep our own end of file.
            file_->eof = 0;
            if (sftp_async_read(file_, scratch.data(), request.length, request.id) < 0) {
                // The session is broken; the rest will not come.
                pending_.clear();
            }
        }
        carry_.clear();
    }

    Result<std::size_t, FileError> read(std::uint64_t offset, char* buffer, std::size_t length) override {
        std::lock_guard lock(handles_->mutex);
        if (handles_->closed) return unexpected(handles_->closedError());
        for (auto* file : handles_->files) file->drainWrites();
        if (handles_->closed) return unexpected(handles_->closedError());
        std::size_t filled = 0;
        // What an earlier reply left over, when it continues at this offset.
        if (carryOffset_ != offset) carry_.clear();
        if (!carry_.empty()) {
            const auto n = std::min(length, carry_.size());
            std::memcpy(buffer, carry_.data(), n);
            carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(n));
            carryOffset_ += n;
            filled = n;
        }
        const std::uint64_t want = offset + filled;
        if (pending_.empty() || pending_.front().offset != want) {
            drainReads();
            nextOffset_ = want;
            atEnd_ = false;
        }
        std::vector<char> reply(LibsshSession::readRequestSize);
        const std::uint64_t end = offset + length;
        while (filled < length) {
            if (auto sent = fill(end); !sent) return unexpected(sent.error());
            if (pending_.empty()) break;  // the end of the file was seen
            const Request request = pending_.front();
            pending_.pop_front();
            file_->eof = 0;
            const int n = sftp_async_read(file_, reply.data(), static_cast<std::uint32_t>(reply.size()), request.id);
            if (n < 0) {
                auto error = handles_->sftpError(path_);
                drainReads();
                return unexpected(error);
            }
            if (n == 0) {
                // End of file: the later requests answer the same.
                drainReads();
                atEnd_ = true;
                break;
            }
            const auto got = static_cast<std::size_t>(n);
            const auto use = std::min(got, length - filled);
            std::memcpy(buffer + filled, reply.data(), use);
            filled += use;
            if (use < got) {
                carry_.assign(reply.begin() + static_cast<std::ptrdiff_t>(use), reply.begin() + static_cast<std::ptrdiff_t>(got));
                carryOffset_ = offset + filled;
            }
            if (got < request.length) {
                // A short reply before the end: ask again from where it stopped.
                drainReads();
                nextOffset_ = request.offset + got;
                break;
            }
        }
        if (!readAhead_) drainReads();
        return filled;
    }

    Result<void, FileError> write(std::uint64_t offset, std::string_view bytes) override {
        std::lock_guard lock(handles_->mutex);
        if (handles_->closed) return unexpected(handles_->closedError());
        handles_->drainFiles(this);
        drainReads();
        if (writeError_) return unexpected(*writeError_);
        if (handles_->closed) return unexpected(handles_->closedError());
        ssh_string handle = file_->handle;
        const std::string_view handleBytes(static_cast<const char*>(ssh_string_data(handle)), ssh_string_len(handle));
        while (!bytes.empty()) {
            while (writes_.size() >= LibsshSession::writesInFlight) {
                if (!collectWrite()) {
                    drainWrites();
                    return unexpected(*writeError_);
                }
            }
            const auto n = std::min(bytes.size(), LibsshSession::writeRequestSize);
            // The id counter is libssh's own, so our ids never equal one of its requests.
            const std::uint32_t id = ++handles_->sftp->id_counter;
            SftpWire::appendWrite(packet_, id, handleBytes, offset, bytes.substr(0, n));
            if (!sendAll(packet_)) {
                writeError_ = handles_->sshError();
                handles_->closed = true;
                writes_.clear();
                return unexpected(*writeError_);
            }
            writes_.push_back(id);
            offset += n;
            bytes.remove_prefix(n);
        }
        return {};
    }

    Result<void, FileError> finish() override {
        std::lock_guard lock(handles_->mutex);
        if (handles_->closed) return unexpected(handles_->closedError());
        drainWrites();
        if (writeError_) return unexpected(*writeError_);
        return {};
    }

    // Waits for the replies to every write in flight; the first error is kept for the writer.
    void drainWrites() {
        // Each reply takes its write off the list; a broken session clears it.
        while (!writes_.empty()) collectWrite();
    }

    void drain() {
        drainReads();
        drainWrites();
    }

private:
    struct Request {
        std::uint32_t id;
        std::uint64_t offset;
        std::uint32_t length;
    };

    // Keeps the pipeline of read requests full; without read-ahead, up to `end` only.
    Result<void, FileError> fill(std::uint64_t end) {
        while (!atEnd_ && pending_.size() < LibsshSession::readAheadRequests) {
            if (!readAhead_ && nextOffset_ >= end) break;
            if (sftp_seek64(file_, nextOffset_) < 0) return unexpected(handles_->sftpError(path_));
            std::uint64_t size = LibsshSession::readRequestSize;
            if (!readAhead_) size = std::min<std::uint64_t>(size, end - nextOffset_);
            const auto length = static_cast<std::uint32_t>(size);
            const int id = sftp_async_read_begin(file_, length);
            if (id < 0) return unexpected(handles_->sftpError(path_));
            pending_.push_back({static_cast<std::uint32_t>(id), nextOffset_, length});
            nextOffset_ += length;
        }
        return {};
    }

    bool sendAll(std::string_view packet) {
        while (!packet.empty()) {
            const int n = ssh_channel_write(handles_->sftp->channel, packet.data(),
                                            static_cast<std::uint32_t>(packet.size()));
            if (n <= 0) return false;
            packet.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool readExact(char* data, std::size_t size) {
        while (size > 0) {
            const int n = ssh_channel_read(handles_->sftp->channel, data, static_cast<std::uint32_t>(size), 0);
            // 0: the channel ended, or the time-out passed without a byte.
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads the reply to one write in flight. False when that write failed (the first error is
    // kept) or the session broke (then it counts as closed).
    bool collectWrite() {
        auto breakWith = [&](FileError error) {
            if (!writeError_) writeError_ = std::move(error);
            handles_->closed = true;
            writes_.clear();
            return false;
        };
        if (handles_->closed) return breakWith(handles_->closedError());
        char header[4];
        if (!readExact(header, sizeof header)) return breakWith(handles_->sshError());
        const std::uint32_t size = (std::uint32_t{static_cast<std::uint8_t>(header[0])} << 24) |
                                   (std::uint32_t{static_cast<std::uint8_t>(header[1])} << 16) |
                                   (std::uint32_t{static_cast<std::uint8_t>(header[2])} << 8) |
                                   std::uint32_t{static_cast<std::uint8_t>(header[3])};
        const auto protocolError = [&] {
            return FileError::ssh(SSH_FATAL, "The server answered a write with something else than a status");
        };
        if (size == 0 || size > SftpWire::maxReplySize) return breakWith(protocolError());
        reply_.resize(size);
        if (!readExact(reply_.data(), size)) return breakWith(handles_->sshError());
        const auto status = SftpWire::parseStatus(reply_);
        if (!status) return breakWith(protocolError());
        const auto found = std::find(writes_.begin(), writes_.end(), status->id);
        if (found == writes_.end()) return breakWith(protocolError());
        writes_.erase(found);
        if (status->code == 0) return true;
        if (!writeError_) {
            writeError_ = FileError::sftpStatus(static_cast<int>(status->code), peerText(status->message));
        }
        return false;
    }

    std::shared_ptr<Handles> handles_;
    sftp_file file_;
    std::string path_;
    std::deque<std::uint32_t> writes_;
    std::optional<FileError> writeError_;
    std::string packet_;
    std::string reply_;
    std::deque<Request> pending_;
    std::uint64_t nextOffset_ = 0;
    bool atEnd_ = false;
    std::vector<char> carry_;
    std::uint64_t carryOffset_ = 0;
    const bool readAhead_;
};

void Handles::drainFiles(LibsshFile* except) {
    for (auto* file : files) {
        if (file == except) continue;
        file->drain();
    }
}

class Session final : public SftpSession {
public:
    explicit Session(std::shared_ptr<Handles> handles) : handles_(std::move(handles)) {}
    ~Session() override { close(); }

    bool isActive() override {
        if (handles_->interrupted) return false;
        std::lock_guard lock(handles_->mutex);
        return !handles_->closed && ssh_is_connected(handles_->ssh);
    }

    void interrupt() override {
        handles_->interrupted = true;
        // The waiting call sees the connection end and fails; the socket itself is closed with
        // the session.
        std::lock_guard lock(handles_->socketMutex);
        if (handles_->socket >= 0) ::shutdown(handles_->socket, SHUT_RDWR);
        handles_->socket = -1;
    }

    void close() override {
        std::lock_guard lock(handles_->mutex);
        if (handles_->closed) return;
        handles_->closed = true;
        handles_->forgetSocket();
        if (handles_->sftp) {
            sftp_free(handles_->sftp);
            handles_->sftp = nullptr;
        }
        ssh_disconnect(handles_->ssh);
    }

    Result<std::vector<SftpEntry>, FileError> list(const std::string& path) override {
        std::lock_guard lock(handles_->mutex);
        if (handles_->closed) return unexpected(handles_->closedError());
        handles_->drainFiles();
        sftp_dir dir = sftp_opendir(handles_->sftp, path.c_str());
        if (!dir) return unexpected(handles_->sftpError(pathOf(path)));
        std::vector<SftpEntry> entries;
        while (sftp_attributes attributes = sftp_readdir(handles_->sftp, dir)) {
            entries.push_back({attributes->name ? attributes->name : "", attributesOf(attributes)});
            sftp_attributes_free(attributes);
        }
        if (!sftp_dir_eof(dir)) {
            auto error = handles_->sftpError(pathOf(path));
            sftp_closedir(dir);
            return unexpected(error);
        }
        sftp_closedir(dir);
        return entries;
    }

    Result<SftpAttributes, FileError> stat(const std::string& path) override {
        std::lock_guard lock(handles_->mutex);
        if (handles_->closed) return unexpected(handles_->closedError());
        handles_->drainFiles();
        sftp_attributes attributes = sftp_stat(handles_->sftp, path.c_str());
        if (!attributes) return unexpected(handles_->sftpError(pathOf(path)));
        auto result = attributesOf(attributes);
        sftp_attributes_free(attributes);
        return result;
    }

    Result<void, FileError> remove(const std::string& path) override {
        return simple(path, [&](sftp_session sftp) { return sftp_unlink(sftp, path.c_str()); });
    }
    Result<void, FileError> removeDirectory(const std::string& path) override {
        return simple(path, [&](sftp_session sftp) { return sftp_rmdir(sftp, path.c_str()); });
    }
    Result<void, FileError> makeDirectory(const std::string& path) override {
        return simple(path, [&](sftp_session sftp) { return sftp_mkdir(sftp, path.c_str(), 0755); });
    }
    Result<void, FileError> rename(const std::string& from, const std::string& to) override {
        return simple(from, [&](sftp_session sftp) { return sftp_rename(sftp, from.c_str(), to.c_str()); });
    }

    Result<std::unique_ptr<SftpFile>, FileError> openForReading(const std::string& path, bool readAhead) override {
        return open(path, O_RDONLY, 0, readAhead);
    }
    Result<std::unique_ptr<SftpFile>, FileError> createExclusive(const std::string& path) override {
        return open(path, O_WRONLY | O_CREAT | O_EXCL, 0644, false);
    }

private:
    template <class F>
    Result<void, FileError> simple(const std::string& path, F&& call) {
        std::lock_guard lock(handles_->mutex);
        if (handles_->closed) return unexpected(handles_->closedError());
        handles_->drainFiles();
        if (call(handles_->sftp) < 0) return unexpected(handles_->sftpError(pathOf(path)));
        return {};
    }

    Result<std::unique_ptr<SftpFile>, FileError> open(const std::string& path, int flags, mode_t mode,
                                                      bool readAhead) {
        std::lock_guard lock(handles_->mutex);
        if (handles_->closed) return unexpected(handles_->closedError());
        handles_->drainFiles();
        sftp_file file = sftp_open(handles_->sftp, path.c_str(), flags, mode);
        if (!file) return unexpected(handles_->sftpError(pathOf(path)));
        return std::unique_ptr<SftpFile>(std::make_unique<LibsshFile>(handles_, file, pathOf(path), readAhead));
    }

    std::shared_ptr<Handles> handles_;
};

// Creates the known-hosts file empty (0600) when it is missing, so that libssh appends to a
// file only we can read.
bool prepareKnownHosts(const std::filesystem::path& path) {
    std::error_code ignored;
    if (path.has_parent_path()) Paths::ensureDirectory(path.parent_path(), 0700);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno == EEXIST;
}

// Every line of the known-hosts file must be a key: libssh skips lines it cannot read, and would
// then take a damaged entry's host for unknown and append to the file.
bool knownHostsReadable(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hosts, type, key;
        if (!(fields >> hosts) || hosts.starts_with('#')) continue;
        if (hosts.starts_with('@')) {
            // A marker ("@revoked", "@cert-authority") comes before the hosts.
            if (!(fields >> hosts)) return false;
        }
        if (!(fields >> type >> key)) return false;
        ssh_key parsed = nullptr;
        const auto keyType = ssh_key_type_from_name(type.c_str());
        if (keyType == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(key.c_str(), keyType, &parsed) != SSH_OK) {
            return false;
        }
        ssh_key_free(parsed);
    }
    return true;
}

// The host-key rule: a remembered key must match; the first key is remembered.
Result<void, FileError> checkHostKey(Handles& handles, const SftpEndpoint& endpoint) {
    const std::string where = "[" + endpoint.host + "]:" + std::to_string(endpoint.port);
    if (!knownHostsReadable(endpoint.knownHostsPath)) {
        Logger::filesystem().error("The known hosts file {} cannot be read or holds a damaged line; not connecting",
                                   endpoint.knownHostsPath);
        return unexpected(FileError::ssh(SSH_FATAL, "Could not read the remembered host keys in " +
                                                        endpoint.knownHostsPath));
    }
    switch (ssh_session_is_known_server(handles.ssh)) {
        case SSH_KNOWN_HOSTS_OK:
            return {};
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            if (ssh_session_update_known_hosts(handles.ssh) != SSH_OK) {
                Logger::filesystem().error("Could not remember the host key of {} in {}: {}", peerText(where),
                                           endpoint.knownHostsPath, ssh_get_error(handles.ssh));
                return unexpected(handles.sshError());
            }
            Logger::filesystem().info("Remembered the host key of {}", peerText(where));
            return {};
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            Logger::filesystem().error("The host key of {} differs from the one remembered in {}", peerText(where),
                                       endpoint.knownHostsPath);
            return unexpected(FileError::ssh(SSH_REQUEST_DENIED, "The host key of " + where +
                                                                     " differs from the one remembered in " +
                                                                     endpoint.knownHostsPath));
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            Logger::filesystem().error("Could not check the host key of {} against {}: {}", peerText(where),
                                       endpoint.knownHostsPath, ssh_get_error(handles.ssh));
            return unexpected(FileError::ssh(SSH_FATAL, "Could not read the remembered host keys in " +
                                                            endpoint.knownHostsPath));
    }
}

// libssh's own choice of ciphers, with AES-GCM first: with the processor's AES instructions it
// moves a large file about half again as fast as ChaCha20, which libssh would take first.
constexpr const char* cipherPreference =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

}  // namespace

namespace LibsshSession {

std::filesystem::path defaultKnownHostsPath() { return Paths::dataDirectory() / "known_hosts"; }

Result<std::shared_ptr<SftpSession>, FileError> connect(const SftpEndpoint& endpoint) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { ssh_init(); });

    auto handles = std::make_shared<Handles>();
    handles->ssh = ssh_new();
    if (!handles->ssh) return unexpected(FileError::sftp(SftpError::connectionFailed));
    ssh_session ssh = handles->ssh;

    const std::string knownHosts =
        endpoint.knownHostsPath.empty() ? defaultKnownHostsPath().string() : endpoint.knownHostsPath;
    if (!prepareKnownHosts(knownHosts)) {
        Logger::filesystem().error("Could not create the known hosts file {}: {}", knownHosts, std::strerror(errno));
        return unexpected(FileError::posix(errno));
    }
    const bool no = false;
    const int yes = 1;
    const long timeout = connectTimeoutSeconds;
    const unsigned int port = endpoint.port;
    if (ssh_options_set(ssh, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
        ssh_options_set(ssh, SSH_OPTIONS_HOST, endpoint.host.c_str()) < 0 ||
        ssh_options_set(ssh, SSH_OPTIONS_PORT, &port) < 0 ||
        ssh_options_set(ssh, SSH_OPTIONS_USER, endpoint.user.c_str()) < 0 ||
        ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &timeout) < 0 ||
        ssh_options_set(ssh, SSH_OPTIONS_NODELAY, &yes) < 0 ||
        ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_C_S, cipherPreference) < 0 ||
        ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_S_C, cipherPreference) < 0 ||
        ssh_options_set(ssh, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) < 0 ||
        ssh_options_set(ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0) {
        return unexpected(handles->sshError());
    }
    if (ssh_connect(ssh) != SSH_OK) return unexpected(handles->sshError());
    SftpEndpoint checked = endpoint;
    checked.knownHostsPath = knownHosts;
    if (auto known = checkHostKey(*handles, checked); !known) return unexpected(known.error());
    if (ssh_userauth_password(ssh, nullptr, endpoint.password.c_str()) != SSH_AUTH_SUCCESS) {
        return unexpected(handles->sshError());
    }
    handles->socket = ssh_get_fd(ssh);
    handles->sftp = sftp_new(ssh);
    if (!handles->sftp) return unexpected(handles->sshError());
    if (sftp_init(handles->sftp) != SSH_OK) return unexpected(handles->sftpError(""));
    return std::shared_ptr<SftpSession>(std::make_shared<Session>(std::move(handles)));
}

}  // namespace LibsshSession

}  // namespace orbilane
