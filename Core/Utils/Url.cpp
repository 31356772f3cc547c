#include "Core/Utils/Url.h"

#include "Platform/Paths.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace orbilane {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || std::strchr("-._~", c) != nullptr; }
bool isSubDelim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

template <class Allowed>
std::string encode(std::string_view text, Allowed allowed) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (allowed(c)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

std::string encodeSegment(std::string_view text) { return encode(text, isPchar); }
std::string encodePath(std::string_view text) {
    return encode(text, [](char c) { return isPchar(c) || c == '/'; });
}
std::string encodeFragment(std::string_view text) {
    return encode(text, [](char c) { return isPchar(c) || c == '/' || c == '?'; });
}

// Escapes were checked when the text was taken in; a stray "%" is kept as it is.
std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Only URL characters, and every "%" followed by two hex digits.
bool isUrlText(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
        } else if (!isPchar(c) && std::strchr("/?#[]", c) == nullptr) {
            return false;
        }
    }
    return true;
}

bool isScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text[0])) return false;
    for (char c : text) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view input) {
    std::string in(input);
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.erase(0, 3);
        } else if (in.starts_with("./")) {
            in.erase(0, 2);
        } else if (in.starts_with("/./")) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            const auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const auto next = in.find('/', 1);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// Splits an encoded path into decoded components, "/" first for an absolute path.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    if (path.starts_with('/')) parts.emplace_back("/");
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(decode(path.substr(start, end - start)));
        start = end + 1;
    }
    return parts;
}

// Reads the digits as a number at most INT64_MAX; leading zeros are fine.
// The value of ASCII digits; none for other characters or beyond the signed 64-bit range.
std::optional<std::uint64_t> readInt64(std::string_view digits) {
    std::uint64_t value = 0;
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (char c : digits) {
        if (!isDigit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool isValidUtf8(std::string_view text) {
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// Equal as text: the same bytes, or the same characters in another Unicode normalisation form
// ("é" as one character or as "e" and a combining accent). Bytes that are not UTF-8 only equal
// themselves.
bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    const auto ascii = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (ascii(a) && ascii(b)) return false;
    if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    const auto left = nfc->normalize(icu::UnicodeString::fromUTF8(a), status);
    const auto right = nfc->normalize(icu::UnicodeString::fromUTF8(b), status);
    return U_SUCCESS(status) && left == right;
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return sameText(std::string_view(*a), std::string_view(*b));
}

// One or more decimal digits of any script (the Unicode class Nd).
bool isDecimalDigits(std::string_view text) {
    const auto length = static_cast<std::int32_t>(text.size());
    if (length == 0) return false;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return false;
    }
    return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    Url url;
    std::string_view rest = text;
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        const auto firstDelimiter = rest.find_first_of("/?#");
        if (colon < firstDelimiter && isScheme(rest.substr(0, colon))) {
            url.scheme_ = std::string(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }
    if (!isUrlText(rest)) return std::nullopt;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment_ = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query_ = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        url.hasAuthority_ = true;
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const auto userInfo = authority.substr(0, at);
            const auto colon = userInfo.find(':');
            url.user_ = decode(userInfo.substr(0, colon));
            if (colon != std::string_view::npos) url.password_ = decode(userInfo.substr(colon + 1));
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        if (authority.starts_with('[')) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(1, close - 1);
            authority.remove_prefix(close + 1);
            if (!authority.empty() && authority[0] != ':') return std::nullopt;
        } else {
            const auto colon = authority.rfind(':');
            host = authority.substr(0, colon);
            authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
        }
        if (authority.starts_with(':')) {
            const auto digits = authority.substr(1);
            if (!digits.empty()) {
                unsigned value = 0;
                for (char c : digits) {
                    if (!isDigit(c)) return std::nullopt;
                    value = value * 10 + static_cast<unsigned>(c - '0');
                    if (value > 65535) return std::nullopt;
                }
                url.port_ = static_cast<std::uint16_t>(value);
            }
        }
        if (!host.empty()) url.host_ = decode(host);
    } else if (rest.find_first_of("[]") != std::string_view::npos) {
        return std::nullopt;
    }
    url.path_ = std::string(rest);
    return url;
}

std::optional<Url> Url::parse(std::string_view text, const Url& base) {
    auto url = parse(text);
    if (!url) return std::nullopt;
    if (url->scheme_) return url;  // already absolute
    url->base_ = std::make_shared<const Url>(base.absolute());
    url->absolute_ = std::make_shared<const Url>(url->absolute());
    return url;
}

Url Url::fromFilePath(const std::filesystem::path& path, bool isDirectory) {
    Url url;
    url.scheme_ = "file";
    url.hasAuthority_ = true;
    url.path_ = encodePath(path.string());
    if (isDirectory && !url.path_.ends_with('/')) url.path_ += '/';
    return url;
}

std::optional<Url> Url::fromParts(std::optional<std::string> scheme, std::optional<std::string> host,
                                  std::optional<std::uint16_t> port, std::optional<std::string> user,
                                  std::optional<std::string> password, std::optional<std::string> path,
                                  std::optional<std::string> fragment) {
    if (scheme && !isScheme(*scheme)) return std::nullopt;
    Url url;
    url.scheme_ = std::move(scheme);
    url.host_ = std::move(host);
    url.port_ = port;
    url.user_ = std::move(user);
    url.password_ = std::move(password);
    url.hasAuthority_ = url.hasAuthorityParts();
    if (path) url.path_ = encodePath(*path);
    if (fragment) url.fragment_ = encodeFragment(*fragment);
    if (url.hasAuthority_) {
        if (!url.path_.empty() && !url.path_.starts_with('/')) return std::nullopt;
    } else {
        if (url.path_.starts_with("//")) return std::nullopt;
        if (!url.scheme_ && url.path_.substr(0, url.path_.find('/')).find(':') != std::string::npos) {
            return std::nullopt;
        }
    }
    return url;
}

std::string Url::path() const { return decode(resolved().path_); }

std::string Url::relativeString() const {
    std::string out;
    if (scheme_) out += *scheme_ + ':';
    if (hasAuthority_) {
        out += "//";
        if (user_ || password_) {
            if (user_) out += encode(*user_, [](char c) { return isUnreserved(c) || isSubDelim(c); });
            if (password_) {
                out += ':' + encode(*password_, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
            }
            out += '@';
        }
        if (host_) {
            if (host_->find(':') != std::string::npos) {
                out += '[' + *host_ + ']';
            } else {
                out += encode(*host_, [](char c) { return isUnreserved(c) || isSubDelim(c); });
            }
        }
        if (port_) out += ':' + std::to_string(*port_);
    }
    out += path_;
    if (query_) out += '?' + *query_;
    if (fragment_) out += '#' + *fragment_;
    return out;
}

// RFC 3986 5.2.2, with the base already absolute.
Url Url::absolute() const {
    if (!base_) return *this;
    if (absolute_) return *absolute_;
    const Url& b = *base_;
    Url t;
    t.scheme_ = b.scheme_;
    t.fragment_ = fragment_;
    if (hasAuthority_) {
        t.hasAuthority_ = true;
        t.user_ = user_;
        t.password_ = password_;
        t.host_ = host_;
        t.port_ = port_;
        t.path_ = removeDotSegments(path_);
        t.query_ = query_;
        return t;
    }
    t.hasAuthority_ = b.hasAuthority_;
    t.user_ = b.user_;
    t.password_ = b.password_;
    t.host_ = b.host_;
    t.port_ = b.port_;
    if (path_.empty()) {
        t.path_ = b.path_;
        t.query_ = query_ ? query_ : b.query_;
        return t;
    }
    if (path_.starts_with('/')) {
        t.path_ = removeDotSegments(path_);
    } else if (b.hasAuthority_ && b.path_.empty()) {
        t.path_ = removeDotSegments("/" + path_);
    } else {
        const auto slash = b.path_.rfind('/');
        t.path_ = removeDotSegments((slash == std::string::npos ? "" : b.path_.substr(0, slash + 1)) + path_);
    }
    t.query_ = query_;
    return t;
}

std::vector<std::string> Url::pathComponents() const { return splitPath(resolved().path_); }

std::string Url::lastPathComponent() const {
    const auto parts = pathComponents();
    return parts.empty() ? std::string() : parts.back();
}

bool Url::hasDirectoryPath() const { return resolved().path_.ends_with('/'); }

std::string Url::pathExtension() const {
    const auto name = lastPathComponent();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "/") return {};
    return name.substr(dot + 1);
}

Url Url::withPath(std::string encodedPath) const {
    Url url = absolute();
    url.path_ = std::move(encodedPath);
    return url;
}

Url Url::deletingLastPathComponent() const {
    std::string path = resolved().path_;
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    if (path == "/") return withPath(path);
    const auto slash = path.rfind('/');
    return withPath(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
}

Url Url::appendingPathComponent(std::string_view name, bool isDirectory) const {
    std::string path = resolved().path_;
    if (path.empty() ? resolved().hasAuthority_ : !path.ends_with('/')) path += '/';
    path += encodePath(name);
    if (isDirectory && !path.ends_with('/')) path += '/';
    return withPath(std::move(path));
}

Url Url::deletingPathExtension() const {
    const auto extension = pathExtension();
    if (extension.empty()) return absolute();
    const auto name = lastPathComponent();
    return deletingLastPathComponent().appendingPathComponent(name.substr(0, name.size() - extension.size() - 1),
                                                              hasDirectoryPath());
}

Url Url::appendingPathExtension(std::string_view extension) const {
    const auto name = lastPathComponent();
    return deletingLastPathComponent().appendingPathComponent(name + '.' + std::string(extension),
                                                              hasDirectoryPath());
}

bool Url::isUnder(const Url& other) const {
    if (!sameOptionalText(scheme(), other.scheme()) || !sameOptionalText(host(), other.host()) ||
        port() != other.port() || !sameOptionalText(user(), other.user())) {
        return false;
    }
    const auto mine = pathComponents();
    const auto theirs = other.pathComponents();
    if (theirs.size() >= mine.size()) return false;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        if (!sameText(theirs[i], mine[i])) return false;
    }
    return true;
}

Url Url::alternativeForDuplicate() const {
    const auto extension = pathExtension();
    const Url stem = extension.empty() ? absolute() : deletingPathExtension();
    const auto name = stem.lastPathComponent();

    // "(.*)[(](\d+)[)]$": the last "(" before a closing ")" at the very end, decimal digits of
    // any script between.
    std::string newName = name + "(1)";
    if (name.ends_with(')')) {
        const auto open = name.rfind('(', name.size() - 1);
        if (open != std::string::npos && open + 2 < name.size()) {
            const auto digits = std::string_view(name).substr(open + 1, name.size() - open - 2);
            if (isDecimalDigits(digits)) {
                // Digits of another script, or beyond the 64-bit range, count as 0; the largest
                // value's successor still fits unsigned.
                const std::uint64_t n = readInt64(digits).value_or(0);
                newName = name.substr(0, open) + '(' + std::to_string(n + 1) + ')';
            }
        }
    }
    Url result = deletingLastPathComponent().appendingPathComponent(newName, hasDirectoryPath());
    return extension.empty() ? result : result.appendingPathExtension(extension);
}

std::optional<Url> Url::nonExisting(const std::function<bool(const Url&)>& validator,
                                    std::size_t maxCandidates) const {
    Url candidate = *this;
    for (std::size_t tried = 0; tried < maxCandidates; ++tried) {
        if (validator(candidate)) return candidate;
        candidate = candidate.alternativeForDuplicate();
    }
    return std::nullopt;
}

Url Url::relativeTo(const Url& base) const {
    const Url target = absolute();
    const Url anchor = base.absolute();
    const auto targetParts = target.pathComponents();
    const auto anchorParts = anchor.pathComponents();
    const bool same = target.scheme() == anchor.scheme() && target.host() == anchor.host() &&
                      target.port() == anchor.port() && target.user() == anchor.user() && targetParts == anchorParts;
    if (!same && !target.isUnder(anchor)) return target;
    std::string reference = ".";
    if (!same) {
        for (std::size_t i = anchorParts.size(); i < targetParts.size(); ++i) {
            reference += '/' + encodeSegment(targetParts[i]);
        }
        if (target.hasDirectoryPath()) reference += '/';
    }
    auto url = parse(reference, anchor);
    return url ? *url : target;
}

Url Url::rebasing(const Url& base) const {
    if (!base_) return *this;
    auto url = parse(relativeString(), base);
    return url ? *url : *this;
}

Url Url::rebasing(const Url& from, const Url& to) const { return relativeTo(from).rebasing(to); }

Url Url::renamed(std::string_view name) const {
    return deletingLastPathComponent().appendingPathComponent(name, hasDirectoryPath());
}

Url Url::movedTo(const Url& folder) const {
    return folder.appendingPathComponent(lastPathComponent(), hasDirectoryPath());
}

Url Url::regularFileUrl() const {
    const auto name = lastPathComponent();
    if (name.empty()) return *this;
    bool isDirectory = false;
    if (isFileUrl()) {
        std::error_code ec;
        isDirectory = std::filesystem::is_directory(filePath(), ec);
    }
    return deletingLastPathComponent().appendingPathComponent(name, isDirectory);
}

Url Url::withoutFolderMark() const {
    const auto name = lastPathComponent();
    if (name.empty()) return *this;
    return deletingLastPathComponent().appendingPathComponent(name, false);
}

Result<Url, std::error_code> Url::forDownloadedFile(std::string_view name) {
    while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
    const auto slash = name.rfind('/');
    const auto fileName = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (fileName.empty() || fileName == "." || fileName == ".." ||
        fileName.find('\0') != std::string_view::npos) {
        return unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    const auto folder = Paths::downloadDirectory();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return unexpected(ec);
    return fromFilePath(folder / fileName);
}

bool Url::operator==(const Url& other) const {
    if (relativeString() != other.relativeString()) return false;
    if (!base_ || !other.base_) return !base_ && !other.base_;
    return *base_ == *other.base_;
}

}  // namespace orbilane
