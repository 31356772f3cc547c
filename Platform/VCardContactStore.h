#pragma once
// Contacts read from the vCard files (*.vcf) of one folder, by default
// Paths::dataDirectory()/contacts: vCard 3.0 and 4.0, folded lines, several cards per file.
// FN is the full name (else one built from N); each TEL is a number with its TYPE as the label
// (cell as mobile, home, work, the fax kinds, pager). Files are read again on each walk, in
// name order, so that edits show at once. A file that is too large or not UTF-8, and a card
// that is malformed, is skipped with a log line. The user put the files there, so the store
// counts as authorised.

#include "Platform/ContactStore.h"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace orbilane {

struct VCardContactStoreLimits {
    std::size_t maxFileBytes = 1024 * 1024;
    std::size_t maxFiles = 4096;
    std::size_t maxPhonesPerContact = 64;
};

class VCardContactStore final : public ContactStore {
public:
    using Limits = VCardContactStoreLimits;

    struct Parsed {
        std::vector<Contact> contacts;
        // Why each skipped card was skipped, in order.
        std::vector<std::string> skipped;
    };

    // The folder's default place.
    static std::filesystem::path defaultDirectory();

    explicit VCardContactStore(std::filesystem::path directory = defaultDirectory(), Limits limits = {});

    // The cards of one file's text; identifiers are `source` and the card's place in it, or
    // the card's UID.
    static Parsed parse(std::string_view text, std::string_view source, const Limits& limits = {});

    ContactAuthorization authorizationStatus() const override { return ContactAuthorization::authorized; }
    void requestAccess(std::function<void(bool granted, std::string error)> done) override { done(true, {}); }
    Result<void, ContactStoreError> enumerateContacts(const std::function<bool(const Contact&)>& visit) const override;

    const std::filesystem::path& directory() const { return directory_; }

private:
    const std::filesystem::path directory_;
    const Limits limits_;
};

}  // namespace orbilane
