#include "Platform/Keychain.h"

#include "Platform/AtomicFile.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace orbilane {

namespace {

const char* className(KeychainItemClass cls) {
    switch (cls) {
        case KeychainItemClass::certificate: return "certificate";
        case KeychainItemClass::privateKey: return "privateKey";
        case KeychainItemClass::identity: return "identity";
    }
    return "unknown";
}

const char* extension(KeychainItemClass cls) {
    switch (cls) {
        case KeychainItemClass::certificate: return ".cert";
        case KeychainItemClass::privateKey: return ".key";
        case KeychainItemClass::identity: return ".identity";
    }
    return ".item";
}

std::string sha256Hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path directory) : directory_(std::move(directory)) {
    // Best effort now, so that a directory left looser by someone else is tightened early;
    // add() checks again.
    Paths::ensureDirectory(directory_, 0700);
    if (const auto removed = AtomicFile::removeStaleTemporariesIn(directory_)) {
        Logger::config().notice("keychain: removed {} temporary files of interrupted writes", removed);
    }
}

std::shared_ptr<FileKeychain> FileKeychain::standard() {
    return std::make_shared<FileKeychain>(Paths::dataDirectory() / "keychain");
}

std::filesystem::path FileKeychain::itemPath(KeychainItemClass cls, std::string_view label) const {
    std::string key = className(cls);
    key += '\n';
    key += label;
    const auto name = sha256Hex(key);
    if (name.empty()) return {};  // never fall back to a name shared by every label
    return directory_ / (name + extension(cls));
}

OSStatus FileKeychain::add(KeychainItemClass cls, std::string_view label, std::span<const std::uint8_t> data) {
    if (data.size() > maxItemSize) {
        Logger::config().error("keychain: not storing a {} of {} bytes: find() reads none larger than {}",
                               className(cls), data.size(), maxItemSize);
        return KeychainStatus::paramError;
    }
    std::lock_guard lock(mutex_);
    if (!Paths::ensureDirectory(directory_, 0700)) {
        Logger::config().error("keychain: cannot make {} a private directory", directory_.string());
        return KeychainStatus::ioError;
    }
    const auto path = itemPath(cls, label);
    if (path.empty()) return KeychainStatus::internalComponent;
    const int error = AtomicFile::write(
        path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0600, false);
    if (error == EEXIST) return KeychainStatus::duplicateItem;
    if (error != 0) {
        Logger::config().error("keychain: cannot write {}: {}", path.filename().string(), std::strerror(error));
        return KeychainStatus::ioError;
    }
    return KeychainStatus::success;
}

std::optional<std::vector<std::uint8_t>> FileKeychain::find(KeychainItemClass cls, std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto path = itemPath(cls, label);
    if (path.empty()) return std::nullopt;
    std::string bytes;
    const int error = AtomicFile::read(path, bytes, maxItemSize);
    if (error == ENOENT) return std::nullopt;
    if (error != 0) {
        Logger::config().error("keychain: cannot read {}: {}", path.filename().string(),
                               AtomicFile::describeError(error));
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

OSStatus FileKeychain::remove(KeychainItemClass cls, std::string_view label) {
    std::lock_guard lock(mutex_);
    const auto path = itemPath(cls, label);
    if (path.empty()) return KeychainStatus::internalComponent;
    if (unlink(path.c_str()) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return KeychainStatus::itemNotFound;
        Logger::config().error("keychain: cannot remove {}: {}", path.filename().string(), std::strerror(errno));
        return KeychainStatus::ioError;
    }
    AtomicFile::syncDirectory(directory_);
    return KeychainStatus::success;
}

bool FileKeychain::contains(KeychainItemClass cls, std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto path = itemPath(cls, label);
    struct stat info {};
    return !path.empty() && lstat(path.c_str(), &info) == 0;
}

OSStatus FileKeychain::setAside(KeychainItemClass cls, std::string_view label, std::string& where) {
    std::lock_guard lock(mutex_);
    const auto path = itemPath(cls, label);
    if (path.empty()) return KeychainStatus::internalComponent;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        auto aside = path;
        aside += attempt == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(attempt);
        const int error = AtomicFile::renameNoReplace(path, aside);
        if (error == 0) {
            AtomicFile::syncDirectory(directory_);
            where = aside.string();
            return KeychainStatus::success;
        }
        if (error == ENOENT || error == ENOTDIR) return KeychainStatus::itemNotFound;
        if (error != EEXIST && error != ENOTEMPTY) {
            Logger::config().error("keychain: cannot set {} aside: {}", path.filename().string(), std::strerror(error));
            return KeychainStatus::ioError;
        }
    }
    Logger::config().error("keychain: cannot set {} aside: every name is taken", path.filename().string());
    return KeychainStatus::ioError;
}

}  // namespace orbilane
