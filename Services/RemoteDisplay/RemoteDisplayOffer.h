#pragma once
// A device's display offer, read from its "kdeconnect.remotedisplay" packet: where the video
// goes, the size of the display this desktop makes for it, and what the device can take.
// Everything in the packet comes from the peer: each value is checked or clamped here, so the
// session that is built from an offer never sees a number it cannot hold.

#include "Core/Utils/Json.h"
#include "Core/Utils/NetworkUtils.h"
#include "Core/Utils/SocketAddress.h"
#include "Platform/UserDefaults.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orbilane {

class UsbAccessoryHost;

struct DisplaySize {
    int width = 0;
    int height = 0;
    bool operator==(const DisplaySize&) const = default;
};

struct RemoteDisplayOffer {
    struct Relay {
        std::string token;
        bool operator==(const Relay&) const = default;
    };
    struct Wifi {
        bool operator==(const Wifi&) const = default;
    };
    struct UsbAccessory {
        bool operator==(const UsbAccessory&) const = default;
    };
    using Transport = std::variant<Relay, Wifi, UsbAccessory>;

    std::string deviceName;
    std::string host;  // empty for relay and USB
    std::uint16_t port = 0;
    int pointWidth = 0;
    int pointHeight = 0;
    bool retina = false;
    std::vector<DisplaySize> alternatePointSizes;
    int fps = 60;
    int bitrate = 0;
    bool useHEVC = false;
    bool useHDR = false;
    bool clientCursor = false;
    Transport transport = Wifi{};
    std::shared_ptr<UsbAccessoryHost> accessoryHost;
    int peerPixelWidth = 0;
    int peerPixelHeight = 0;

    // "Wi-Fi", "USB" or "relay".
    static const char* label(const Transport& transport);
};

struct DisplayGeometry {
    int pointWidth = 0;
    int pointHeight = 0;
    bool retina = true;
    std::vector<DisplaySize> alternates;
};

namespace remote_display {

// The points-to-pixels ratios the geometry chooses from, in order.
inline constexpr double supportedScales[] = {2.0, 2.5, 3.0};
// A panel side above this is refused: no display of that size can be made, and the point size,
// the millimetres and the bit rate computed from it must stay far from overflow.
inline constexpr int maxPanelSide = 16384;
inline constexpr int defaultMaxBitrate = 25'000'000;
inline constexpr int networkBitrateCap = 40'000'000;
inline constexpr int usbBitrateCap = 60'000'000;

// The sizes a panel of pw × ph pixels looks like at each supported scale (640 × 480 at least,
// one per width).
std::vector<DisplaySize> looksLikeSizes(int pixelWidth, int pixelHeight);
// The display made for a panel of pw × ph pixels under the user's display settings.
DisplayGeometry desiredGeometry(const UserDefaults& defaults, int pixelWidth, int pixelHeight, double deviceScale);

// The IPv4 host text of a link's peer address ("192.0.2.4" also for ::ffff:192.0.2.4); nothing
// for any other address.
std::optional<std::string> ipv4Host(const SocketAddress& peer);

struct OfferContext {
    std::string deviceId;
    std::string deviceName;
    // The IPv4 address the packet came from (ipv4Host of its link), if any.
    std::optional<std::string> peerHost;
    // The device's USB accessory link, taken out of the pending table once the panel size is valid.
    std::function<std::shared_ptr<UsbAccessoryHost>()> takeAccessoryHost;
    // Our IPv4 interfaces: without a peer host, only an offered address inside one of their
    // subnets is streamed to.
    std::vector<NetworkUtils::LocalAddressInfo> localAddresses;
    // Shows a warning to the user.
    std::function<void(const std::string&)> warn;
};

// The offer in a packet body, or nothing when it cannot be used.
std::optional<RemoteDisplayOffer> parseOffer(const Json& body, const UserDefaults& defaults, const OfferContext& context);

}  // namespace remote_display
}  // namespace orbilane
