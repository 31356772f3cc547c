#pragma once
// "kdeconnect.share.request", both ways: a file ("filename" with a payload), a text ("text",
// optionally with "filename") or a link ("url"). Every body key holds text. On receipt a
// payload makes a file whatever else the body holds; without one "text" wins over "url".

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orbilane {

enum class SharePacketError { wrongType, invalidFilename, invalidText, invalidUrl };

const char* toString(SharePacketError error);

// What an incoming share packet asks of us.
struct ShareRequest {
    enum class Kind {
        file,     // save the payload; `filename` may be missing
        text,     // show `text`
        link,     // open `url` (it parses as an absolute URL)
        unknown,  // none of these: an empty body, an unparsable "url"
    };
    Kind kind = Kind::unknown;
    std::optional<std::string> filename;
    std::string text;
    std::string url;
};

namespace SharePacket {

inline constexpr const char* type = "kdeconnect.share.request";

// The text under each key; none when the key is absent. Errors for another packet type, or a
// value that is not text.
Result<std::optional<std::string>, SharePacketError> getFilename(const DataPacket& packet);
Result<std::optional<std::string>, SharePacketError> getText(const DataPacket& packet);
Result<std::optional<std::string>, SharePacketError> getUrl(const DataPacket& packet);

Result<ShareRequest, SharePacketError> readRequest(const DataPacket& packet);

// A file: {"filename": name} and the payload, whose size is none when unknown.
DataPacket makeFile(const std::string& name, std::shared_ptr<InputStream> payload, std::optional<std::int64_t> size);
DataPacket makeText(const std::string& text);
DataPacket makeUrl(const std::string& url);

}  // namespace SharePacket

}  // namespace orbilane
