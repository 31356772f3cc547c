#pragma once
// Why a file-system call failed. The file-system model's own cases (FileSystemError) and the
// SFTP file system's (SftpError) keep their ordinals as codes; errors of the SFTP server, of
// the SSH layer and of the local file system are passed on as they came, with their text.

#include "Core/Utils/Url.h"

#include <optional>
#include <string>

namespace orbilane {

enum class FileSystemError {
    invalidUrl = 0,
    loadFailed = 1,
    deleteFailed = 2,
    copyFailed = 3,
    moveFailed = 4,
    fileExists = 5,
    fileDoesNotExist = 6,
    fileSystemUnreachable = 7,
    internalFailure = 8,
};

enum class SftpError {
    invalidDirectoryContent = 0,
    deletingFileFailed = 1,
    copyingFileFailed = 2,
    movingFileFailed = 3,
    regularFileInsteadOfDirectory = 4,
    downloadingFileFailed = 5,
    creatingDirectoryFailed = 6,
    openInputStreamFailed = 7,
    openOutputStreamFailed = 8,
    connectionFailed = 9,
    authenticationFailed = 10,
    sftpInitializationFailed = 11,
    channelInitializationFailed = 12,
    rootUrlInitializationFailed = 13,
    operationCancelled = 14,
};

struct FileError {
    enum class Domain {
        fileSystem,  // code: a FileSystemError
        sftp,        // code: an SftpError
        sftpStatus,  // code: the server's SSH_FX_* status, text its message
        ssh,         // code: the SSH layer's error code, text its message
        posix,       // code: errno
    };

    Domain domain = Domain::fileSystem;
    int code = 0;
    std::optional<Url> url;
    std::string reason;  // the file-system cases' reason text
    std::string text;    // what the server, the SSH layer or the system said

    static FileError fileSystem(FileSystemError error, std::optional<Url> url = std::nullopt, std::string reason = {});
    static FileError sftp(SftpError error);
    static FileError sftpStatus(int status, std::string message, std::optional<Url> url = std::nullopt);
    static FileError ssh(int code, std::string message);
    static FileError posix(int error, std::optional<Url> url = std::nullopt);

    bool is(FileSystemError error) const { return domain == Domain::fileSystem && code == static_cast<int>(error); }
    bool is(SftpError error) const { return domain == Domain::sftp && code == static_cast<int>(error); }

    // One line for the user and the log; never holds a password (URLs in errors carry none).
    std::string description() const;
};

const char* toString(FileSystemError error);
const char* toString(SftpError error);

}  // namespace orbilane
