#include "Services/Share/ShareFiles.h"

#include "Core/Utils/Url.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace orbilane {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::ptrdiff_t FdOutputStream::write(const std::uint8_t* data, std::size_t length) {
    if (!fd_ || error_) return -1;
    for (;;) {
        const ssize_t count = ::write(fd_.get(), data, length);
        if (count >= 0) return count;
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return -1;
    }
}

namespace ShareFiles {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// The byte length of the longest prefix of `text` within `limit` that ends on a UTF-8
// character boundary.
std::size_t utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// Control characters (C0, DEL and the two-byte UTF-8 forms of C1) as "_": a name with a line
// feed or an escape would reach file managers, shells and terminals as such.
std::string withoutControlCharacters(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7F) {
            out.push_back('_');
        } else if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            out.push_back('_');
            ++i;
        } else {
            out.push_back(name[i]);
        }
    }
    return out;
}

std::string randomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) out.push_back(digits[generator() % 16]);
    return out;
}

int moveNoReplace(int folder, const std::string& from, const std::string& to) {
    const long moved = ::syscall(SYS_renameat2, folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE);
    if (moved == 0 || errno != EINVAL) return static_cast<int>(moved);
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name as well.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return -1;
    ::unlinkat(folder, from.c_str(), 0);
    return 0;
}

}  // namespace

std::optional<std::string> safeFileName(std::string_view received) {
    if (received.find('\0') != std::string_view::npos) return std::nullopt;
    while (!received.empty() && received.back() == '/') received.remove_suffix(1);
    if (const auto slash = received.rfind('/'); slash != std::string_view::npos) received.remove_prefix(slash + 1);
    if (received.empty() || received == "." || received == "..") return std::nullopt;
    const std::string cleaned = withoutControlCharacters(received);
    const std::string_view name = cleaned;
    if (name.size() <= maxNameBytes) return cleaned;

    // Too long: keep a short extension and cut the stem.
    std::string_view extension;
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16) {
        extension = name.substr(dot);
    }
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    return std::string(stem.substr(0, utf8Prefix(stem, maxNameBytes - extension.size()))) + std::string(extension);
}

std::string alternativeName(const std::string& name) {
    const Url url = Url::fromFilePath(std::filesystem::path("/") / name);
    return url.alternativeForDuplicate().lastPathComponent();
}

Result<UniqueFd, std::error_code> openFolder(const std::filesystem::path& folder, bool create) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return unexpected(ec);
    }
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return unexpected(lastError());
    return fd;
}

Result<CreatedFile, std::error_code> createExclusive(int folder, const std::string& name, std::size_t candidates) {
    std::error_code error = std::make_error_code(std::errc::file_exists);
    const auto attempt = [&](const std::string& candidate) -> std::optional<CreatedFile> {
        UniqueFd fd(::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd) return CreatedFile{std::move(fd), candidate};
        error = lastError();
        return std::nullopt;
    };
    std::string candidate = name;
    for (std::size_t tried = 0; tried < candidates; ++tried) {
        if (auto created = attempt(candidate)) return std::move(*created);
        // Only a taken name is worth another try; a read-only or missing folder stays so.
        if (error != std::errc::file_exists) return unexpected(error);
        candidate = alternativeName(candidate);
    }
    if (auto created = attempt(name + "-" + randomSuffix())) return std::move(*created);
    return unexpected(error);
}

Result<std::string, std::error_code> moveToFreeName(int folder, const std::string& from, const std::string& name,
                                                    std::size_t candidates) {
    std::string candidate = name;
    for (std::size_t tried = 0; tried < candidates; ++tried) {
        if (moveNoReplace(folder, from, candidate) == 0) return candidate;
        if (errno != EEXIST && errno != ENOTEMPTY) return unexpected(lastError());
        candidate = alternativeName(candidate);
    }
    return unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace ShareFiles

}  // namespace orbilane
