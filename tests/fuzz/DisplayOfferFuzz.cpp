// A received line read as a display offer, with and without the link's IPv4 address and a
// pending USB link: the reader never throws, and an offer it gives is one the session can
// build: sizes within the panel bound, rates and bit rates within their caps, a destination
// that is never loopback.

#include "Core/Packets/DataPacket.h"
#include "FuzzSupport.h"
#include "Services/RemoteDisplay/RemoteDisplayOffer.h"
#include "Services/RemoteDisplay/UsbAccessoryHost.h"

#include <string_view>

using namespace orbilane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = DataPacket::fromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!packet) return 0;
    static UserDefaults defaults;
    for (int variant = 0; variant < 3; ++variant) {
        remote_display::OfferContext context;
        context.deviceId = "fuzz";
        context.deviceName = "Fuzz";
        if (variant == 0) context.peerHost = "192.168.1.20";
        context.localAddresses = {{*SocketAddress::fromIPv4("10.0.0.2"), *SocketAddress::fromIPv4("255.0.0.0"), "10.0.0.2",
                                   "255.0.0.0"}};
        if (variant == 2) context.takeAccessoryHost = [] { return std::make_shared<UsbAccessoryHost>(nullptr); };
        auto offer = remote_display::parseOffer(packet->body, defaults, context);
        if (!offer) continue;
        FUZZ_CHECK(offer->peerPixelWidth >= 1 && offer->peerPixelWidth <= remote_display::maxPanelSide);
        FUZZ_CHECK(offer->peerPixelHeight >= 1 && offer->peerPixelHeight <= remote_display::maxPanelSide);
        FUZZ_CHECK(offer->pointWidth >= 640 && offer->pointHeight >= 480);
        FUZZ_CHECK(offer->pointWidth % 2 == 0 && offer->pointHeight % 2 == 0);
        FUZZ_CHECK(offer->fps >= 24 && offer->fps <= 144);
        FUZZ_CHECK(offer->bitrate > 0 && offer->bitrate <= remote_display::usbBitrateCap);
        if (std::holds_alternative<RemoteDisplayOffer::Wifi>(offer->transport)) {
            FUZZ_CHECK(offer->port != 0 && !offer->host.empty());
            FUZZ_CHECK(offer->host.rfind("127.", 0) != 0 && offer->host != "::1");
            if (variant != 0) FUZZ_CHECK(offer->host.rfind("10.", 0) == 0);
        } else {
            FUZZ_CHECK(offer->host.empty() && offer->port == 0);
        }
    }
    return 0;
}
