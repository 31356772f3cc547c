#include "Files/FileOperation.h"

namespace orbilane {

std::optional<FileOperation::Kind> FileOperation::kindFromRaw(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<Kind>(raw);
}

FileOperation::FileOperation(Kind kind, std::optional<Url> source, std::optional<Url> destination)
    : kind_(kind), source_(std::move(source)), destination_(std::move(destination)) {
    if (kind == Kind::remove || kind == Kind::move) sourceState_ = FileState::inProgress;
    if (kind != Kind::remove) destinationState_ = FileState::inProgress;
}

std::optional<Url> FileOperation::destination() const {
    std::lock_guard lock(mutex_);
    return destination_;
}

void FileOperation::setDestination(Url destination) {
    std::lock_guard lock(mutex_);
    destination_ = std::move(destination);
}

FileOperation::FileState FileOperation::sourceState() const {
    std::lock_guard lock(mutex_);
    return sourceState_;
}

FileOperation::FileState FileOperation::destinationState() const {
    std::lock_guard lock(mutex_);
    return destinationState_;
}

std::optional<FileError> FileOperation::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void FileOperation::setProgressHandler(ProgressHandler handler) {
    std::lock_guard lock(mutex_);
    progress_ = std::move(handler);
}

void FileOperation::reportProgress(std::int64_t transferred, std::int64_t total) const {
    ProgressHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = progress_;
    }
    if (handler) handler(transferred, total);
}

void FileOperation::succeed() {
    std::lock_guard lock(mutex_);
    if (kind_ == Kind::remove || kind_ == Kind::move) sourceState_ = FileState::deleted;
    if (kind_ != Kind::remove) destinationState_ = FileState::present;
}

void FileOperation::fail(FileError error) {
    std::lock_guard lock(mutex_);
    if (kind_ == Kind::remove || kind_ == Kind::move) sourceState_ = FileState::present;
    if (kind_ != Kind::remove) destinationState_ = FileState::deleted;
    if (!error_) error_ = std::move(error);
}

void FileOperation::skippedBecauseCancelled() { fail(FileError::sftp(SftpError::operationCancelled)); }

}  // namespace orbilane
