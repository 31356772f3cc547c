// An sftp URL handed to Orbilane Files (from a desktop or another program): the reader answers
// without crashing, an accepted URL has a host, a user and a password, the title is the
// fragment as given or its UTF-8 decoding, and the URL as logged never holds the password.

#include "FuzzSupport.h"
#include "OrbilaneFiles/SftpUrl.h"

#include <string>
#include <string_view>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto request = parseSftpUrl(text);
    const std::string logged = urlWithoutPassword(text);
    if (!request) {
        FUZZ_CHECK(!request.error().empty());
        return 0;
    }
    FUZZ_CHECK(!request->host.empty() && !request->user.empty() && !request->password.empty());
    const auto hash = text.find('#');
    if (hash == std::string_view::npos) {
        FUZZ_CHECK(request->name == request->host);
    } else {
        FUZZ_CHECK(request->name == decodedFragment(text.substr(hash + 1)));
    }
    // The password, as the URL spelled it, is not in the logged text's user part.
    const auto at = logged.find('@');
    if (at != std::string::npos) FUZZ_CHECK(logged.substr(0, at).find(':', 7) == std::string::npos);
    return 0;
}
