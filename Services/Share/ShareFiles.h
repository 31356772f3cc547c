#pragma once
// Files of received shares, made so that nothing a peer sends can land outside its folder or
// over another file: names are reduced to one plain component, files are created exclusively
// (O_CREAT|O_EXCL, 0644) and moved into place with renameat2(RENAME_NOREPLACE), so that a file
// that appears between a check and a create is never overwritten. All work is relative to an
// open folder descriptor.

#include "Core/Utils/Result.h"
#include "Core/Utils/Streams.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orbilane {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

namespace ShareFiles {

// Candidates tried for a free name before giving up.
inline constexpr std::size_t maxCandidates = 10000;
// Longest name kept, in bytes; longer ones are cut (their extension kept), so that the
// partial name and a counter still fit the file system's 255.
inline constexpr std::size_t maxNameBytes = 200;

// The name a peer's "filename" stands for: its last path component with control characters
// replaced by "_", cut to maxNameBytes on a character boundary with the extension kept. None for "", "." and ".." and for a name holding
// NUL: those name no file.
std::optional<std::string> safeFileName(std::string_view name);

// The next name to try beside a taken one: "a.txt" -> "a(1).txt", "a(1).txt" -> "a(2).txt",
// "README" -> "README(1)", "a.txt.part" -> "a.txt(1).part".
std::string alternativeName(const std::string& name);

// Opens a folder for the *at calls; creates it (0755) when missing and `create` is set.
Result<UniqueFd, std::error_code> openFolder(const std::filesystem::path& folder, bool create);

struct CreatedFile {
    UniqueFd fd;
    std::string name;
};

// Creates a new empty file in the folder, open for writing: `name`, else its alternatives
// in turn, else `name` + "-" and a random suffix. Fails when none can be made (the last
// error).
Result<CreatedFile, std::error_code> createExclusive(int folder, const std::string& name,
                                                     std::size_t candidates = maxCandidates);

// Moves `from` to `name`, else to its alternatives in turn, never over an existing file.
// Returns the name taken; fails after `candidates` tries or on an error other than a taken name.
Result<std::string, std::error_code> moveToFreeName(int folder, const std::string& from, const std::string& name,
                                                    std::size_t candidates = maxCandidates);

}  // namespace ShareFiles

// Writes into a file the caller has already opened; open() does nothing, close() closes it.
// A failed or short write (a full disk) shows as an error.
class FdOutputStream final : public OutputStream {
public:
    explicit FdOutputStream(UniqueFd fd) : fd_(std::move(fd)) {}

    void open() override {}
    void close() override { fd_.reset(); }
    std::ptrdiff_t write(const std::uint8_t* data, std::size_t length) override;
    bool hasSpaceAvailable() const override { return static_cast<bool>(fd_) && !error_; }
    std::optional<std::string> streamError() const override { return error_; }

private:
    UniqueFd fd_;
    std::optional<std::string> error_;
};

}  // namespace orbilane
