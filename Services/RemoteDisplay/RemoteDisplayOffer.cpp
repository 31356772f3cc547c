#include "Services/RemoteDisplay/RemoteDisplayOffer.h"

#include "Platform/Log.h"
#include "Services/RemoteDisplay/RemoteDisplayPreferences.h"

#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orbilane {

const char* RemoteDisplayOffer::label(const Transport& transport) {
    if (std::holds_alternative<Wifi>(transport)) return "Wi-Fi";
    if (std::holds_alternative<UsbAccessory>(transport)) return "USB";
    return "relay";
}

namespace remote_display {

namespace {

const Logger& log() { return Logger::services(); }

const Json* member(const Json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

std::optional<std::int64_t> integerAt(const Json& body, const char* key) {
    const Json* value = member(body, key);
    if (!value) return std::nullopt;
    auto number = jsonNumber(*value);
    return number ? number->integerPart() : std::nullopt;
}

std::optional<double> numberAt(const Json& body, const char* key) {
    const Json* value = member(body, key);
    if (!value || !value->is_number()) return std::nullopt;
    const double number = value->get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

std::optional<bool> boolAt(const Json& body, const char* key) {
    const Json* value = member(body, key);
    return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

std::optional<std::string> textAt(const Json& body, const char* key) {
    const Json* value = member(body, key);
    return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

std::optional<std::vector<std::string>> textsAt(const Json& body, const char* key) {
    const Json* value = member(body, key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& item : *value) {
        if (!item.is_string()) return std::nullopt;
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

int makeEven(int value) { return value - value % 2; }

std::string sizesText(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", \"" : "\"") + texts[i] + "\"";
    return out + "]";
}

bool insideLocalSubnet(const std::string& host, const std::vector<NetworkUtils::LocalAddressInfo>& locals) {
    auto address = SocketAddress::fromIPv4(host);
    if (!address) return false;
    const std::uint32_t a = ntohl(address->ipv4().sin_addr.s_addr);
    for (const auto& local : locals) {
        if (!local.ip.isIPv4() || !local.netmask.isIPv4()) continue;
        const std::uint32_t mine = ntohl(local.ip.ipv4().sin_addr.s_addr);
        const std::uint32_t mask = ntohl(local.netmask.ipv4().sin_addr.s_addr);
        if (mask != 0 && (a & mask) == (mine & mask)) return true;
    }
    return false;
}

}  // namespace

std::vector<DisplaySize> looksLikeSizes(int pixelWidth, int pixelHeight) {
    std::vector<DisplaySize> kept;
    for (double scale : supportedScales) {
        const int width = makeEven(static_cast<int>(pixelWidth / scale));
        const int height = makeEven(static_cast<int>(pixelHeight / scale));
        if (width < 640 || height < 480) continue;
        if (std::any_of(kept.begin(), kept.end(), [&](const DisplaySize& s) { return s.width == width; })) continue;
        kept.push_back({width, height});
    }
    return kept;
}

DisplayGeometry desiredGeometry(const UserDefaults& defaults, int pw, int ph, double deviceScale) {
    DisplayGeometry geometry;
    geometry.retina = displayRetina(defaults);

    const double wanted = numberSetting(defaults, scaleKey, 0.0);
    double scale = 2.0;
    if (wanted >= 1.0) {
        for (double candidate : {2.5, 3.0}) {
            if (std::fabs(candidate - wanted) < std::fabs(scale - wanted)) scale = candidate;
        }
        if (std::fabs(scale - wanted) > 0.01) log().info("remoteDisplayScale {:f} is not offered; using {:f}", wanted, scale);
    }

    int width = static_cast<int>(pw / scale);
    int height = static_cast<int>(ph / scale);

    const int fixedWidth = intSetting(defaults, pointWidthKey, 0);
    const int fixedHeight = intSetting(defaults, pointHeightKey, 0);
    // Held to the largest panel side, like the panel itself.
    if (fixedWidth >= 640 && fixedHeight >= 480 && fixedWidth <= maxPanelSide && fixedHeight <= maxPanelSide) {
        width = fixedWidth;
        height = fixedHeight;
        const double aspect = double(width) / height;
        const double panelAspect = double(pw) / ph;
        if (std::fabs(aspect - panelAspect) > 0.02) {
            log().error("remoteDisplayPointWidth/Height aspect {:f} doesn't match the peer's panel {:f}; the image will be "
                        "letterboxed or stretched on the device",
                        aspect, panelAspect);
        }
    }

    const int cap = intSetting(defaults, maxWidthKey, 0);
    if (cap > 0 && cap < width) {
        height = static_cast<int>(double(cap) / width * height);
        width = cap;
    }

    width = std::max(makeEven(width), 640);
    height = std::max(makeEven(height), 480);
    geometry.pointWidth = width;
    geometry.pointHeight = height;
    geometry.alternates = looksLikeSizes(pw, ph);

    const int k = geometry.retina ? 2 : 1;
    log().info("Display geometry: peer {}x{}px (reported density {:f}) -> {}x{}pt at scale {:f}{}, retina={}, backing {}x{}px",
               pw, ph, deviceScale, width, height, scale, wanted < 1.0 ? " (auto)" : " (from remoteDisplayScale)",
               geometry.retina, width * k, height * k);
    return geometry;
}

std::optional<std::string> ipv4Host(const SocketAddress& peer) {
    if (peer.isIPv4()) return peer.host();
    if (peer.isIPv6() && IN6_IS_ADDR_V4MAPPED(&peer.ipv6().sin6_addr)) return peer.host();
    return std::nullopt;
}

std::optional<RemoteDisplayOffer> parseOffer(const Json& body, const UserDefaults& defaults, const OfferContext& context) {
    const auto width = integerAt(body, "width");
    const auto height = integerAt(body, "height");
    if (!width || !height || *width < 1 || *height < 1) return std::nullopt;
    if (*width > maxPanelSide || *height > maxPanelSide) {
        log().error("Offer from {} names a {}x{} panel; sides above {} are refused", context.deviceId, *width, *height,
                    maxPanelSide);
        return std::nullopt;
    }
    const int pw = static_cast<int>(*width);
    const int ph = static_cast<int>(*height);
    const bool usbFlag = boolAt(body, "usb").value_or(false);

    RemoteDisplayOffer offer;
    offer.accessoryHost = context.takeAccessoryHost ? context.takeAccessoryHost() : nullptr;
    const std::string token = textAt(body, "relayChannel").value_or("");
    if (offer.accessoryHost) {
        offer.transport = RemoteDisplayOffer::UsbAccessory{};
    } else if (!token.empty()) {
        offer.transport = RemoteDisplayOffer::Relay{token};
    } else {
        offer.transport = RemoteDisplayOffer::Wifi{};
    }
    log().info("Offer from {}: usb={} accessoryHost={} relay={} {}x{}", context.deviceId, usbFlag,
               offer.accessoryHost != nullptr, !token.empty(), pw, ph);

    if (std::holds_alternative<RemoteDisplayOffer::Wifi>(offer.transport)) {
        const auto port = integerAt(body, "port");
        const auto addresses = textsAt(body, "addresses");
        if (!port || *port < 1 || *port > 65535 || !addresses) return std::nullopt;
        offer.port = static_cast<std::uint16_t>(*port);
        if (context.peerHost) {
            offer.host = *context.peerHost;
            if (std::find(addresses->begin(), addresses->end(), offer.host) == addresses->end()) {
                log().info("Streaming to the connection's peer address {}, which was not in the offered list {}",
                           offer.host, sizesText(*addresses));
            }
        } else {
            // Without the link's own IPv4 address, a listed address is trusted only on our own
            // subnets: the peer must not aim the stream at a third party.
            auto local = std::find_if(addresses->begin(), addresses->end(),
                                      [&](const std::string& a) { return insideLocalSubnet(a, context.localAddresses); });
            if (local == addresses->end()) {
                log().error("Offer from {} lists no address on a local subnet: {}", context.deviceId, sizesText(*addresses));
                return std::nullopt;
            }
            offer.host = *local;
        }
        if (offer.host.rfind("127.", 0) == 0 || offer.host == "::1") {
            if (context.warn) {
                context.warn(context.deviceName +
                             " is connected over Bluetooth only. Put both devices on the same Wi-Fi network or enable "
                             "the internet relay on both.");
            }
            return std::nullopt;
        }
    }

    const double scale = numberAt(body, "scale").value_or(2.0);
    const std::int64_t panelFps = integerAt(body, "fps").value_or(60);
    std::int64_t maxBitrate = integerAt(body, "maxBitrate").value_or(defaultMaxBitrate);
    if (maxBitrate <= 0) maxBitrate = defaultMaxBitrate;
    const std::string codec = textAt(body, "codec").value_or(preferredCodec(defaults));

    const DisplayGeometry geometry = desiredGeometry(defaults, pw, ph, scale);
    offer.pointWidth = geometry.pointWidth;
    offer.pointHeight = geometry.pointHeight;
    offer.retina = geometry.retina;
    offer.alternatePointSizes = geometry.alternates;

    const int panelRate = static_cast<int>(std::clamp<std::int64_t>(panelFps, 24, 144));
    const int preferredRate = displayFps(defaults);
    offer.fps = preferredRate == 0 ? panelRate : std::min(panelRate, std::max(preferredRate, 24));

    if (std::holds_alternative<RemoteDisplayOffer::UsbAccessory>(offer.transport)) {
        offer.bitrate = static_cast<int>(std::min<std::int64_t>(std::min<std::int64_t>(maxBitrate, usbBitrateCap) * 2,
                                                                usbBitrateCap));
    } else {
        offer.bitrate = static_cast<int>(std::min<std::int64_t>(maxBitrate, networkBitrateCap));
    }

    std::string lowerCodec = codec;
    for (char& c : lowerCodec) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    offer.useHEVC = lowerCodec != "h264";
    const bool hdrWanted = displayHdr(defaults);
    const bool peerHdr = boolAt(body, "hdr").value_or(false);
    // The X server's pictures are 8-bit SDR: streaming them as HDR would only shift their
    // colours, so HDR is never used here.
    offer.useHDR = false;
    if (hdrWanted) {
        log().info("HDR requested but not used: hevc={} peerSupports={} (the capture has no HDR)", offer.useHEVC, peerHdr);
    }

    log().info("Display parameters: {}fps (panel {}, chosen {}), {}Mbps over {}, hdr={}", offer.fps, panelRate,
               preferredRate, offer.bitrate / 1000000, RemoteDisplayOffer::label(offer.transport), offer.useHDR);

    offer.clientCursor = boolAt(body, "clientCursor").value_or(false);
    offer.deviceName = context.deviceName;
    offer.peerPixelWidth = pw;
    offer.peerPixelHeight = ph;
    return offer;
}

}  // namespace remote_display
}  // namespace orbilane
