#pragma once
// Whole-file reads and crash-safe whole-file writes for the small files of the platform
// layers (settings, key store). A reader sees the old content or the new, never a mix.
//
// A write goes through a temporary file next to its target, ".<name>.tmp-XXXXXX", which the
// writer holds locked (flock) until the file is in place. A writer killed on the way leaves its
// temporary behind, unlocked; removeStaleTemporaries() takes those away at start.

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orbilane::AtomicFile {

// Writes `data` to `path` through a temporary file in the same directory (created
// exclusively with `mode`, written, fsynced, renamed over `path`), then fsyncs the directory.
// With replaceExisting false an existing `path` is left alone and EEXIST returned.
// Returns 0 or an errno value.
int write(const std::filesystem::path& path, std::string_view data, unsigned mode, bool replaceExisting = true);

// As write(), and what `path` holds just before (if anything) stays on as `previous`, which
// is replaced atomically too: a hard link where the file system has them, else a copy. A
// previous copy that cannot be kept does not fail the write.
int writeKeepingPrevious(const std::filesystem::path& path, std::string_view data, unsigned mode,
                         const std::filesystem::path& previous);

// read() answers this for a path that names neither a regular file nor a directory (EISDIR)
// nor nothing (ENOENT): a device, a FIFO, a socket.
inline constexpr int notRegularFile = -1;

// Reads the whole file into `out`. Only regular files are read (a symbolic link is followed
// to one); a file larger than `maxSize` is refused with EFBIG before any of it is read, and
// one that grows past it while being read too. Returns 0, notRegularFile or an errno value
// (ENOENT when missing).
int read(const std::filesystem::path& path, std::string& out, std::size_t maxSize);

// The text for a value read() or write() returned.
std::string describeError(int error);

// Removes the temporary files that writes to `path` left behind and that no live writer
// holds. Returns how many went.
std::size_t removeStaleTemporaries(const std::filesystem::path& path);
// The same for the temporaries of every file in `directory`.
std::size_t removeStaleTemporariesIn(const std::filesystem::path& directory);

// Renames `from` to `to` unless `to` exists (EEXIST then). Returns 0 or an errno value.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// What a path names at one moment: a write in place or a file put there by another writer
// gives another stamp.
struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    friend bool operator==(const Stamp& a, const Stamp& b) {
        return a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
    }
};
// None when nothing is there (symbolic links are followed).
std::optional<Stamp> stamp(const std::filesystem::path& path);

// fsyncs a directory, so that a rename or unlink in it survives a crash.
void syncDirectory(const std::filesystem::path& dir);

}  // namespace orbilane::AtomicFile
