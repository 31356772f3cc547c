#pragma once
// One SFTP session (an SSH connection with the SFTP subsystem open on it), as the SFTP file
// system uses it. Calls block; one session serves one caller at a time (implementations
// serialise their calls). LibsshSession is the real one; tests use an in-memory session.

#include "Core/Utils/Result.h"
#include "Files/FileError.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

// Status codes of SFTP version 3 replies.
namespace SftpStatus {
inline constexpr int eof = 1;
inline constexpr int noSuchFile = 2;
inline constexpr int permissionDenied = 3;
inline constexpr int failure = 4;
inline constexpr int fileAlreadyExists = 11;  // later versions; servers of version 3 say `failure`
}  // namespace SftpStatus

struct SftpAttributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions;
    std::optional<std::int64_t> modified;  // seconds since 1970

    // A folder by its file type bits (not a block device or a socket, which share bit 0x4000).
    bool isDirectory() const { return permissions && (*permissions & 0xF000) == 0x4000; }
    // The size as a signed 64-bit count: 0 when absent, INT64_MAX above it.
    std::int64_t clampedSize() const;
};

struct SftpEntry {
    std::string name;  // as the server sent it
    SftpAttributes attributes;
};

// The name of a server entry fit to name a child of its folder: one trailing "/" dropped, and
// none for "", ".", ".." and names holding NUL or "/".
std::optional<std::string> childName(std::string_view serverName);

inline bool isNoSuchFile(const FileError& error) {
    return error.domain == FileError::Domain::sftpStatus && error.code == SftpStatus::noSuchFile;
}

class SftpFile {
public:
    virtual ~SftpFile() = default;
    // Up to `length` bytes at `offset` into `buffer`; 0 at the end of the file. Sequential reads
    // may be served from requests sent ahead.
    virtual Result<std::size_t, FileError> read(std::uint64_t offset, char* buffer, std::size_t length) = 0;
    // May return before the server has taken the bytes: an error of an earlier write then comes
    // back from a later write or from `finish`.
    virtual Result<void, FileError> write(std::uint64_t offset, std::string_view bytes) = 0;
    // Waits until the server has answered every write; the first error among them.
    virtual Result<void, FileError> finish() { return {}; }
};

class SftpSession {
public:
    virtual ~SftpSession() = default;

    // The connection is still open.
    virtual bool isActive() = 0;
    // Ends the session; later calls fail. Errors are ignored.
    virtual void close() = 0;
    // Breaks off the call under way, which may be waiting for a server that stopped answering,
    // and every later one: the session is no longer active. From any thread, at once.
    virtual void interrupt() = 0;

    virtual Result<std::vector<SftpEntry>, FileError> list(const std::string& path) = 0;
    virtual Result<SftpAttributes, FileError> stat(const std::string& path) = 0;
    virtual Result<void, FileError> remove(const std::string& path) = 0;
    virtual Result<void, FileError> removeDirectory(const std::string& path) = 0;
    virtual Result<void, FileError> makeDirectory(const std::string& path) = 0;
    virtual Result<void, FileError> rename(const std::string& from, const std::string& to) = 0;
    // With `readAhead`, reads front to back may be served from requests sent ahead; for a file
    // read between other requests on the session, each read asks for its own bytes only.
    virtual Result<std::unique_ptr<SftpFile>, FileError> openForReading(const std::string& path, bool readAhead) = 0;
    // A new file (mode 0644); fails when the name exists.
    virtual Result<std::unique_ptr<SftpFile>, FileError> createExclusive(const std::string& path) = 0;
};

// Where and how to log in. The password never goes into a log line, a URL or an error.
struct SftpEndpoint {
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    std::string password;
    // The remembered host keys (OpenSSH known-hosts format, mode 0600).
    std::string knownHostsPath;
};

// Opens a session to the endpoint, or says why not.
using SftpConnector = std::function<Result<std::shared_ptr<SftpSession>, FileError>(const SftpEndpoint&)>;

}  // namespace orbilane
