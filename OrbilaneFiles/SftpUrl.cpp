#include "OrbilaneFiles/SftpUrl.h"

#include "Core/Utils/Url.h"
#include "Platform/Utf8.h"

#include <fmt/format.h>

#include <charconv>

namespace orbilane {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The authority's port text when it is all digits but no 16-bit number.
std::optional<std::string> outOfRangePort(std::string_view rest) {
    const auto start = rest.find("//");
    if (start == std::string_view::npos) return std::nullopt;
    auto authority = rest.substr(start + 2);
    authority = authority.substr(0, authority.find_first_of("/?"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) return std::nullopt;
    const auto digits = authority.substr(colon + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    unsigned long value = 0;
    if (significant.size() <= 5) std::from_chars(significant.data(), significant.data() + significant.size(), value);
    if (significant.size() > 5 || value > 65535) return std::string(digits);
    return std::nullopt;
}

}  // namespace

std::string SftpUrlRequest::hostAndPort() const { return host + ":" + std::to_string(port.value_or(22)); }

std::string decodedFragment(std::string_view fragment) {
    std::string out;
    for (std::size_t i = 0; i < fragment.size(); ++i) {
        if (fragment[i] != '%') {
            out += fragment[i];
            continue;
        }
        if (i + 2 >= fragment.size()) return std::string(fragment);
        const int high = hexDigit(fragment[i + 1]);
        const int low = hexDigit(fragment[i + 2]);
        if (high < 0 || low < 0) return std::string(fragment);
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return isUtf8(out) ? out : std::string(fragment);
}

Result<SftpUrlRequest, std::string> parseSftpUrl(std::string_view text) {
    // The fragment is only a title: its escapes may be broken without spoiling the URL.
    std::optional<std::string_view> fragment;
    std::string_view rest = text;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (auto port = outOfRangePort(rest)) {
        return unexpected(std::string(fmt::format("Input URL port is out of range: {}", *port)));
    }
    const auto url = Url::parse(rest);
    if (!url) return unexpected(std::string("Failed to initialize URL from string."));
    if (!url->scheme()) {
        return unexpected(std::string("Input URL expected to contain valid scheme part."));
    }
    if (*url->scheme() != "sftp") {
        return unexpected(std::string(fmt::format("Unsupported URL scheme: {}", *url->scheme())));
    }
    if (!url->host() || url->host()->empty()) {
        return unexpected(std::string("Input URL expected to contain valid host part."));
    }
    if (!url->user() || url->user()->empty()) {
        return unexpected(std::string("Input URL expected to contain valid user part - anonymous not supported."));
    }
    if (!url->password() || url->password()->empty()) {
        return unexpected(std::string("Input URL expected to contain valid password part - anonymous not supported."));
    }
    SftpUrlRequest request;
    request.host = *url->host();
    request.port = url->port();
    request.user = *url->user();
    request.password = *url->password();
    request.path = url->path();
    request.name = fragment ? decodedFragment(*fragment) : request.host;
    return request;
}

std::string urlWithoutPassword(std::string_view text) {
    std::string_view rest = text.substr(0, text.find('#'));
    const auto url = Url::parse(rest);
    if (!url) return {};
    const auto fragment = text.find('#') == std::string_view::npos ? std::string_view()
                                                                    : text.substr(text.find('#'));
    auto bare = Url::fromParts(url->scheme(), url->host(), url->port(), url->user(), std::nullopt, url->path(),
                               std::nullopt);
    if (!bare) return {};
    std::string out = bare->string();
    if (url->query()) out += "?" + *url->query();
    // The fragment is the phone's name; it holds no secret.
    out += std::string(fragment);
    return out;
}

}  // namespace orbilane
