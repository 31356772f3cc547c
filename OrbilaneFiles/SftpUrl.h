#pragma once
// What an sftp URL handed to Orbilane Files asks for: where to log in, with what, which folder
// to show, and the window's title. A URL that cannot be used is refused with the one log line
// that says why; nothing is connected then.

#include "Core/Utils/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbilane {

struct SftpUrlRequest {
    std::string name;                   // the decoded fragment, else the fragment, else the host
    std::string host;
    std::optional<std::uint16_t> port;  // none: 22
    std::string user;
    std::string password;
    std::string path;                   // decoded; may be empty

    // "host:port", 22 when the URL gives none.
    std::string hostAndPort() const;
};

// The request, or the refusal's log line.
Result<SftpUrlRequest, std::string> parseSftpUrl(std::string_view text);

// The URL as it may be logged: the password left out. Empty when the text is no URL.
std::string urlWithoutPassword(std::string_view text);

// The fragment decoded, or as it stands when its escapes are broken or decode to no UTF-8.
std::string decodedFragment(std::string_view fragment);

}  // namespace orbilane
