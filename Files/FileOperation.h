#pragma once
// One change a file system runs on its own queue: its kind, the two ends and their states, the
// error and a progress handler. The file system that makes it sets the starting states; the
// work records the outcome before the operation finishes, and the owner reads it in the
// completion or afterwards. An operation cancelled before it started ends failed with
// `operationCancelled`, so a finished operation always has an outcome.

#include "Core/Utils/Url.h"
#include "Files/FileError.h"
#include "Files/Operation.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace orbilane {

class FileOperation : public Operation {
public:
    enum class Kind { remove = 0, copy = 1, move = 2, createFolder = 3 };
    enum class FileState { unchanged, present, inProgress, deleted };
    using ProgressHandler = std::function<void(std::int64_t transferred, std::int64_t total)>;

    static std::optional<Kind> kindFromRaw(int raw);

    // The starting states of the kind: the ends it touches are in progress.
    FileOperation(Kind kind, std::optional<Url> source, std::optional<Url> destination);

    Kind kind() const { return kind_; }
    const std::optional<Url>& source() const { return source_; }
    std::optional<Url> destination() const;
    void setDestination(Url destination);
    FileState sourceState() const;
    FileState destinationState() const;
    std::optional<FileError> error() const;

    // Called from the work's thread, never the main thread.
    void setProgressHandler(ProgressHandler handler);
    void reportProgress(std::int64_t transferred, std::int64_t total) const;

    // The outcomes, with the states every file system gives them.
    void succeed();
    void fail(FileError error);

protected:
    void skippedBecauseCancelled() override;

private:
    const Kind kind_;
    const std::optional<Url> source_;
    mutable std::mutex mutex_;
    std::optional<Url> destination_;
    FileState sourceState_ = FileState::unchanged;
    FileState destinationState_ = FileState::unchanged;
    std::optional<FileError> error_;
    ProgressHandler progress_;
};

}  // namespace orbilane
