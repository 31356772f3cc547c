#include "Files/FileError.h"

#include <fmt/format.h>

#include <cstring>

namespace orbilane {

const char* toString(FileSystemError error) {
    switch (error) {
        case FileSystemError::invalidUrl: return "invalidUrl";
        case FileSystemError::loadFailed: return "loadFailed";
        case FileSystemError::deleteFailed: return "deleteFailed";
        case FileSystemError::copyFailed: return "copyFailed";
        case FileSystemError::moveFailed: return "moveFailed";
        case FileSystemError::fileExists: return "fileExists";
        case FileSystemError::fileDoesNotExist: return "fileDoesNotExist";
        case FileSystemError::fileSystemUnreachable: return "fileSystemUnreachable";
        case FileSystemError::internalFailure: return "internalFailure";
    }
    return "unknown";
}

const char* toString(SftpError error) {
    switch (error) {
        case SftpError::invalidDirectoryContent: return "invalidDirectoryContent";
        case SftpError::deletingFileFailed: return "deletingFileFailed";
        case SftpError::copyingFileFailed: return "copyingFileFailed";
        case SftpError::movingFileFailed: return "movingFileFailed";
        case SftpError::regularFileInsteadOfDirectory: return "regularFileInsteadOfDirectory";
        case SftpError::downloadingFileFailed: return "downloadingFileFailed";
        case SftpError::creatingDirectoryFailed: return "creatingDirectoryFailed";
        case SftpError::openInputStreamFailed: return "openInputStreamFailed";
        case SftpError::openOutputStreamFailed: return "openOutputStreamFailed";
        case SftpError::connectionFailed: return "connectionFailed";
        case SftpError::authenticationFailed: return "authenticationFailed";
        case SftpError::sftpInitializationFailed: return "sftpInitializationFailed";
        case SftpError::channelInitializationFailed: return "channelInitializationFailed";
        case SftpError::rootUrlInitializationFailed: return "rootUrlInitializationFailed";
        case SftpError::operationCancelled: return "operationCancelled";
    }
    return "unknown";
}

FileError FileError::fileSystem(FileSystemError error, std::optional<Url> url, std::string reason) {
    return {Domain::fileSystem, static_cast<int>(error), std::move(url), std::move(reason), {}};
}

FileError FileError::sftp(SftpError error) { return {Domain::sftp, static_cast<int>(error), std::nullopt, {}, {}}; }

FileError FileError::sftpStatus(int status, std::string message, std::optional<Url> url) {
    return {Domain::sftpStatus, status, std::move(url), {}, std::move(message)};
}

FileError FileError::ssh(int code, std::string message) {
    return {Domain::ssh, code, std::nullopt, {}, std::move(message)};
}

FileError FileError::posix(int error, std::optional<Url> url) {
    return {Domain::posix, error, std::move(url), {}, std::strerror(error)};
}

std::string FileError::description() const {
    std::string where = url ? " (" + url->string() + ")" : std::string();
    switch (domain) {
        case Domain::fileSystem: {
            std::string text = fmt::format("File system error {} ({})", toString(static_cast<FileSystemError>(code)), code);
            if (!reason.empty()) text += ": " + reason;
            return text + where;
        }
        case Domain::sftp:
            return fmt::format("SFTP error {} ({})", toString(static_cast<SftpError>(code)), code);
        case Domain::sftpStatus:
            return fmt::format("The server answered: {} (status {}){}", text.empty() ? "failure" : text, code, where);
        case Domain::ssh:
            return fmt::format("SSH error: {}", text.empty() ? "unknown" : text);
        case Domain::posix:
            return fmt::format("{}{}", text, where);
    }
    return "unknown error";
}

}  // namespace orbilane
