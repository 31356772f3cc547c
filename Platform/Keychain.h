#pragma once
// Our key store: labelled items of three classes. FileKeychain keeps each item in its own
// file of mode 0600 in a 0700 directory; the file name is derived from the class and label by
// hash, never from the label itself (labels hold device ids, which are peer input).
// Statuses keep the values of the platform this design came from, so that callers and logs
// read the same.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbilane {

using OSStatus = std::int32_t;

namespace KeychainStatus {
inline constexpr OSStatus success = 0;
inline constexpr OSStatus ioError = -36;
inline constexpr OSStatus paramError = -50;
inline constexpr OSStatus itemNotFound = -25300;
inline constexpr OSStatus duplicateItem = -25299;
inline constexpr OSStatus invalidKeyRef = -67712;
inline constexpr OSStatus unknownFormat = -25257;
inline constexpr OSStatus internalComponent = -2070;
inline constexpr OSStatus keyGenerationFailed = -67671;
inline constexpr OSStatus invalidCertificate = -67673;
}  // namespace KeychainStatus

enum class KeychainItemClass {
    certificate,  // DER certificate stored under a name
    privateKey,   // PEM private key stored under a label
    identity,     // marks a label whose certificate and key form the host identity
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // Adds an item; duplicateItem when the class already has one under the label.
    virtual OSStatus add(KeychainItemClass cls, std::string_view label, std::span<const std::uint8_t> data) = 0;
    virtual std::optional<std::vector<std::uint8_t>> find(KeychainItemClass cls, std::string_view label) const = 0;
    // Removes an item; itemNotFound when there is none.
    virtual OSStatus remove(KeychainItemClass cls, std::string_view label) = 0;

    // True when the class holds an item under the label, whether it can be read or not.
    virtual bool contains(KeychainItemClass cls, std::string_view label) const = 0;
    // Moves an item out of the way, unread and unchanged, to a place no lookup uses, for a
    // person to look at: the label is free afterwards. `where` says where it went.
    // itemNotFound when there is none.
    virtual OSStatus setAside(KeychainItemClass cls, std::string_view label, std::string& where) = 0;
};

class FileKeychain final : public Keychain {
public:
    // Far above any item of ours (an RSA key in PEM, a certificate in DER: a few kilobytes).
    static constexpr std::size_t maxItemSize = 256 * 1024;

    // Removes the temporary files of writes that were killed.
    explicit FileKeychain(std::filesystem::path directory);

    // <data dir>/keychain
    static std::shared_ptr<FileKeychain> standard();

    // paramError for data larger than maxItemSize, which find() would refuse to read back.
    OSStatus add(KeychainItemClass cls, std::string_view label, std::span<const std::uint8_t> data) override;
    // Nothing (logged) for an item that is not a regular file or is larger than maxItemSize.
    std::optional<std::vector<std::uint8_t>> find(KeychainItemClass cls, std::string_view label) const override;
    OSStatus remove(KeychainItemClass cls, std::string_view label) override;
    bool contains(KeychainItemClass cls, std::string_view label) const override;
    // Renames the item's file to "<name>.damaged" (or "<name>.damaged-2" and on) in the same
    // directory.
    OSStatus setAside(KeychainItemClass cls, std::string_view label, std::string& where) override;

    // Where the item lives (present or not); empty only when hashing fails.
    std::filesystem::path itemPath(KeychainItemClass cls, std::string_view label) const;
    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
    mutable std::mutex mutex_;
};

}  // namespace orbilane
