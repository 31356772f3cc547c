// A received line read as a share request, with and without a payload: the reader answers
// without throwing; a link it gives parses as an absolute URL; a file or text it gives carries
// the body's strings exactly; and the name it would save under is one plain component.

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Url.h"
#include "FuzzSupport.h"
#include "Services/Share/ShareFiles.h"
#include "Services/Share/SharePacket.h"

#include <string_view>

using namespace orbilane;

namespace {

class NoDownload final : public PayloadDownload {
public:
    void setDelegate(std::weak_ptr<PayloadDownloadDelegate>) override {}
    void start(std::shared_ptr<OutputStream>) override {}
    void cancel() override {}
    void close() override {}
    std::optional<std::int64_t> payloadSize() const override { return std::nullopt; }
    std::int64_t bytesReceived() const override { return 0; }
};

void check(const DataPacket& packet) {
    auto request = SharePacket::readRequest(packet);
    if (packet.type != SharePacket::type) {
        FUZZ_CHECK(!request && request.error() == SharePacketError::wrongType);
        return;
    }
    if (!request) return;
    switch (request->kind) {
        case ShareRequest::Kind::file:
            FUZZ_CHECK(packet.downloadTask != nullptr);
            break;
        case ShareRequest::Kind::text:
            FUZZ_CHECK(!packet.downloadTask && packet.body.at("text").get<std::string>() == request->text);
            break;
        case ShareRequest::Kind::link: {
            FUZZ_CHECK(!packet.downloadTask && packet.body.at("url").get<std::string>() == request->url);
            const auto url = Url::parse(request->url);
            FUZZ_CHECK(url && url->scheme());
            break;
        }
        case ShareRequest::Kind::unknown: FUZZ_CHECK(!packet.downloadTask); break;
    }
    if (request->filename) {
        if (auto name = ShareFiles::safeFileName(*request->filename)) {
            FUZZ_CHECK(!name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos &&
                       name->find('\0') == std::string::npos && name->size() <= ShareFiles::maxNameBytes);
            FUZZ_CHECK(ShareFiles::alternativeName(*name).find('/') == std::string::npos);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = DataPacket::fromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;
    check(*packet);
    packet->downloadTask = std::make_shared<NoDownload>();
    check(*packet);
    return 0;
}
