#pragma once
// A URL value (RFC 3986) for local files and the phone's SFTP items, with the path and naming
// operations the services and the file browser share. User, password and host are kept
// decoded; the path, query and fragment are kept in their encoded form and decoded on reading.
// A relative reference may carry the absolute URL it is relative to (its base); the path and
// authority accessors then read the resolved form.

#include "Core/Utils/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orbilane {

class Url {
public:
    // An absolute URL or a relative reference; none when the text is not URL syntax
    // (spaces, control characters, a bad "%" escape, a port that is not a 16-bit number).
    static std::optional<Url> parse(std::string_view text);
    // A reference resolved later against `base` (made absolute first).
    static std::optional<Url> parse(std::string_view text, const Url& base);
    // file:// URL of an absolute local path.
    static Url fromFilePath(const std::filesystem::path& path, bool isDirectory = false);
    // A URL from plain-text parts; none when they do not form one: with a user, password, host
    // or port the path must be empty or begin with "/", without them it must not begin with
    // "//", and a path with neither scheme nor authority must not have ":" in its first segment.
    static std::optional<Url> fromParts(std::optional<std::string> scheme, std::optional<std::string> host,
                                        std::optional<std::uint16_t> port, std::optional<std::string> user,
                                        std::optional<std::string> password, std::optional<std::string> path,
                                        std::optional<std::string> fragment);

    const std::optional<std::string>& scheme() const { return resolved().scheme_; }
    const std::optional<std::string>& user() const { return resolved().user_; }
    const std::optional<std::string>& password() const { return resolved().password_; }
    const std::optional<std::string>& host() const { return resolved().host_; }
    std::optional<std::uint16_t> port() const { return resolved().port_; }
    // Decoded path.
    std::string path() const;
    const std::optional<std::string>& query() const { return resolved().query_; }
    const std::optional<std::string>& fragment() const { return resolved().fragment_; }
    const Url* base() const { return base_.get(); }

    // The reference's own text, without its base.
    std::string relativeString() const;
    // The text of the absolute form.
    std::string string() const { return resolved().relativeString(); }
    // The reference resolved against its base; a URL without a base is its own absolute form.
    Url absolute() const;
    bool isFileUrl() const { return scheme() == "file"; }
    // Decoded path as a local path (meaningful for file URLs).
    std::filesystem::path filePath() const { return path(); }

    // The path split at "/", decoded; an absolute path starts with "/", a trailing "/" adds none.
    std::vector<std::string> pathComponents() const;
    std::string lastPathComponent() const;
    // The path ends with "/": the mark a folder URL carries.
    bool hasDirectoryPath() const;
    // Text after the last "." of the last component; a name whose only "." is its first
    // character (".profile") has none.
    std::string pathExtension() const;

    // The folder holding this URL, ending with "/".
    Url deletingLastPathComponent() const;
    Url appendingPathComponent(std::string_view name, bool isDirectory) const;
    Url deletingPathExtension() const;
    Url appendingPathExtension(std::string_view extension) const;

    // Strictly inside `other`: same scheme, host, port and user, and other's path components
    // are a proper prefix of ours. Password, query and fragment are not compared.
    bool isUnder(const Url& other) const;
    // The next name to try beside a name that is taken: "a.txt" -> "a(1).txt",
    // "a(1).txt" -> "a(2).txt", "photo (3).jpg" -> "photo (4).jpg".
    Url alternativeForDuplicate() const;
    // The first of this URL and its successive alternatives that `validator` accepts; none
    // once `maxCandidates` have been refused.
    std::optional<Url> nonExisting(const std::function<bool(const Url&)>& validator,
                                   std::size_t maxCandidates = 10000) const;
    // This URL as "./..." relative to `base` when it lies under or at it, else its absolute form.
    Url relativeTo(const Url& base) const;
    // This URL's relative part resolved against `base`; unchanged when it has no base.
    Url rebasing(const Url& base) const;
    // From one folder tree to another: relativeTo(from), then rebasing(to).
    Url rebasing(const Url& from, const Url& to) const;
    Url renamed(std::string_view name) const;
    Url movedTo(const Url& folder) const;
    // The same location with the folder mark of what is there: for a file URL, a mark only when
    // a folder exists at the path; for other URLs, none.
    Url regularFileUrl() const;
    // The same location without the folder mark, whatever is there; unchanged without a last
    // component.
    Url withoutFolderMark() const;

    // A file in the user's download folder named by the last component of `name`; the folder
    // is created when missing. A name that reduces to "", "." or ".." is refused with
    // std::errc::invalid_argument; a folder that cannot be made gives that error.
    static Result<Url, std::error_code> forDownloadedFile(std::string_view name);

    // Compares the reference text and the base.
    bool operator==(const Url& other) const;

private:
    const Url& resolved() const { return base_ ? *absolute_ : *this; }
    bool hasAuthorityParts() const { return user_ || password_ || host_ || port_; }
    Url withPath(std::string encodedPath) const;

    std::optional<std::string> scheme_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    bool hasAuthority_ = false;  // "//" present, even with an empty host (file:///a)
    std::string path_;           // encoded
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::shared_ptr<const Url> base_;
    std::shared_ptr<const Url> absolute_;  // set with base_
};

}  // namespace orbilane
