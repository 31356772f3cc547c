#include "Services/Share/SharePacket.h"

#include "Core/Utils/Url.h"

namespace orbilane {

const char* toString(SharePacketError error) {
    switch (error) {
        case SharePacketError::wrongType: return "wrongType";
        case SharePacketError::invalidFilename: return "invalidFilename";
        case SharePacketError::invalidText: return "invalidText";
        case SharePacketError::invalidUrl: return "invalidUrl";
    }
    return "unknown";
}

namespace SharePacket {

namespace {

Result<std::optional<std::string>, SharePacketError> textAt(const DataPacket& packet, const char* key,
                                                            SharePacketError invalid) {
    if (packet.type != type) return unexpected(SharePacketError::wrongType);
    if (!packet.body.is_object()) return std::optional<std::string>();
    const auto found = packet.body.find(key);
    if (found == packet.body.end()) return std::optional<std::string>();
    if (!found->is_string()) return unexpected(invalid);
    return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

Result<std::optional<std::string>, SharePacketError> getFilename(const DataPacket& packet) {
    return textAt(packet, "filename", SharePacketError::invalidFilename);
}

Result<std::optional<std::string>, SharePacketError> getText(const DataPacket& packet) {
    return textAt(packet, "text", SharePacketError::invalidText);
}

Result<std::optional<std::string>, SharePacketError> getUrl(const DataPacket& packet) {
    return textAt(packet, "url", SharePacketError::invalidUrl);
}

Result<ShareRequest, SharePacketError> readRequest(const DataPacket& packet) {
    if (packet.type != type) return unexpected(SharePacketError::wrongType);
    ShareRequest request;
    if (packet.downloadTask) {
        auto filename = getFilename(packet);
        if (!filename) return unexpected(filename.error());
        request.kind = ShareRequest::Kind::file;
        request.filename = std::move(filename).value();
        return request;
    }
    auto text = getText(packet);
    if (!text) return unexpected(text.error());
    if (*text) {
        auto filename = getFilename(packet);
        if (!filename) return unexpected(filename.error());
        request.kind = ShareRequest::Kind::text;
        request.filename = std::move(filename).value();
        request.text = std::move(**text);
        return request;
    }
    auto url = getUrl(packet);
    if (!url) return unexpected(url.error());
    if (*url) {
        const auto parsed = Url::parse(**url);
        if (parsed && parsed->scheme() && !parsed->base()) {
            request.kind = ShareRequest::Kind::link;
            request.url = std::move(**url);
        }
    }
    return request;
}

DataPacket makeFile(const std::string& name, std::shared_ptr<InputStream> payload, std::optional<std::int64_t> size) {
    DataPacket packet(type, Json{{"filename", name}});
    packet.payload = std::move(payload);
    packet.payloadSize = size;
    return packet;
}

DataPacket makeText(const std::string& text) { return DataPacket(type, Json{{"text", text}}); }

DataPacket makeUrl(const std::string& url) { return DataPacket(type, Json{{"url", url}}); }

}  // namespace SharePacket

}  // namespace orbilane
