#include "Services/RemoteDisplay/RemoteDisplayOffer.h"
#include "Services/RemoteDisplay/RemoteDisplayPreferences.h"

#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace orbilane {
namespace {

using remote_display::OfferContext;
using remote_display::parseOffer;

NetworkUtils::LocalAddressInfo offerTestLocal(const char* ip, const char* mask) {
    return {*SocketAddress::fromIPv4(ip), *SocketAddress::fromIPv4(mask), ip, mask};
}

OfferContext offerTestContext(std::optional<std::string> peerHost = "192.168.1.20") {
    OfferContext context;
    context.deviceId = "tablet1";
    context.deviceName = "Tablet";
    context.peerHost = std::move(peerHost);
    context.localAddresses = {offerTestLocal("192.168.1.5", "255.255.255.0")};
    return context;
}

Json wifiOffer(Json extra = Json::object()) {
    Json body = {{"width", 2560}, {"height", 1600}, {"port", 5000}, {"addresses", {"192.168.1.20"}}};
    for (auto& [key, value] : extra.items()) body[key] = value;
    return body;
}

TEST(RemoteDisplayGeometryTest, PanelsGiveTheirPointSizesAndAlternates) {
    struct Case {
        int pw, ph, w, h;
        std::vector<DisplaySize> alternates;
    };
    const std::vector<Case> cases = {
        {2560, 1600, 1280, 800, {{1280, 800}, {1024, 640}, {852, 532}}},
        {2732, 2048, 1366, 1024, {{1366, 1024}, {1092, 818}, {910, 682}}},
        {1920, 1200, 960, 600, {{960, 600}, {768, 480}}},
        {2400, 1080, 1200, 540, {{1200, 540}}},
        {1080, 2400, 640, 1200, {}},
        {1281, 801, 640, 480, {}},
    };
    UserDefaults defaults;
    for (const auto& c : cases) {
        auto g = remote_display::desiredGeometry(defaults, c.pw, c.ph, 2.0);
        EXPECT_EQ(g.pointWidth, c.w) << c.pw << "x" << c.ph;
        EXPECT_EQ(g.pointHeight, c.h) << c.pw << "x" << c.ph;
        EXPECT_TRUE(g.retina);
        EXPECT_EQ(g.alternates, c.alternates) << c.pw << "x" << c.ph;
    }
}

TEST(RemoteDisplayGeometryTest, SettingsChooseScaleFixedSizeAndCap) {
    struct Case {
        Json settings;
        int w, h;
        bool retina;
    };
    const std::vector<Case> cases = {
        {{{"remoteDisplayScale", 2.4}}, 1024, 640, true},
        {{{"remoteDisplayScale", 2.25}}, 1280, 800, true},  // ties go to the smaller scale
        {{{"remoteDisplayScale", 2.75}}, 1024, 640, true},
        {{{"remoteDisplayScale", 3.0}}, 852, 532, true},
        {{{"remoteDisplayScale", 0.5}}, 1280, 800, true},
        {{{"remoteDisplayMaxWidth", 1000}}, 1000, 624, true},
        {{{"remoteDisplayPointWidth", 1024}, {"remoteDisplayPointHeight", 400}}, 1280, 800, true},
        {{{"remoteDisplayPointWidth", 1440}, {"remoteDisplayPointHeight", 900}}, 1440, 900, true},
        {{{"remoteDisplayPointWidth", 100000}, {"remoteDisplayPointHeight", 100000}}, 1280, 800, true},
        {{{"remoteDisplayRetina", false}, {"remoteDisplayHiDPI", true}}, 1280, 800, false},
        {{{"remoteDisplayHiDPI", false}}, 1280, 800, false},
        {{{"remoteDisplayRetina", "no"}}, 1280, 800, true},
    };
    for (const auto& c : cases) {
        UserDefaults defaults;
        for (auto& [key, value] : c.settings.items()) defaults.set(key, value);
        auto g = remote_display::desiredGeometry(defaults, 2560, 1600, 2.0);
        EXPECT_EQ(g.pointWidth, c.w) << c.settings.dump();
        EXPECT_EQ(g.pointHeight, c.h) << c.settings.dump();
        EXPECT_EQ(g.retina, c.retina) << c.settings.dump();
    }
}

TEST(RemoteDisplayGeometryTest, AnUnofferedScaleIsLogged) {
    testing::LogCapture logs;
    UserDefaults defaults;
    defaults.set("remoteDisplayScale", 2.4);
    remote_display::desiredGeometry(defaults, 2560, 1600, 2.0);
    EXPECT_TRUE(logs.contains("services", "remoteDisplayScale 2.400000 is not offered; using 2.500000"));
}

TEST(RemoteDisplayOfferTest, FrameRateAndBitRateAreClamped) {
    struct Case {
        Json offer;
        Json settings;
        bool usb;
        int fps, bitrate;
    };
    const std::vector<Case> cases = {
        {{{"fps", 120}}, Json::object(), false, 120, 25000000},
        {{{"fps", 120}}, {{"remoteDisplayFps", 60}}, false, 60, 25000000},
        {{{"fps", 120}}, {{"remoteDisplayFps", 10}}, false, 24, 25000000},
        {{{"fps", 120}}, {{"remoteDisplayFps", 200}}, false, 120, 25000000},
        {{{"fps", 10}}, Json::object(), false, 24, 25000000},
        {{{"fps", 240}}, Json::object(), false, 144, 25000000},
        {{{"fps", -1e300}}, Json::object(), false, 60, 25000000},  // beyond int64: as if absent
        {{{"fps", "60"}}, Json::object(), false, 60, 25000000},
        {{{"maxBitrate", 50000000}}, Json::object(), false, 60, 40000000},
        {{{"maxBitrate", 0}}, Json::object(), false, 60, 25000000},
        {{{"maxBitrate", -5}}, Json::object(), false, 60, 25000000},
        {{{"maxBitrate", 25000000}}, Json::object(), true, 60, 50000000},
        {{{"maxBitrate", 40000000}}, Json::object(), true, 60, 60000000},
        {{{"maxBitrate", 9223372036854775807LL}}, Json::object(), true, 60, 60000000},
        {{{"maxBitrate", 9223372036854775807LL}}, Json::object(), false, 60, 40000000},
    };
    for (const auto& c : cases) {
        UserDefaults defaults;
        for (auto& [key, value] : c.settings.items()) defaults.set(key, value);
        auto context = offerTestContext();
        if (c.usb) context.takeAccessoryHost = [] { return std::shared_ptr<UsbAccessoryHost>(std::shared_ptr<void>(), reinterpret_cast<UsbAccessoryHost*>(1)); };
        auto offer = parseOffer(wifiOffer(c.offer), defaults, context);
        ASSERT_TRUE(offer) << c.offer.dump();
        EXPECT_EQ(offer->fps, c.fps) << c.offer.dump() << c.settings.dump();
        EXPECT_EQ(offer->bitrate, c.bitrate) << c.offer.dump();
    }
}

TEST(RemoteDisplayOfferTest, CodecAndHdr) {
    struct Case {
        Json offer;
        bool hdrSetting;
        bool hevc, hdr;
    };
    const std::vector<Case> cases = {
        {{{"codec", "H264"}}, false, false, false},
        {{{"codec", "hevc"}}, false, true, false},
        {{{"codec", "h265"}}, false, true, false},
        {{{"codec", ""}}, false, true, false},
        {Json::object(), false, false, false},  // the sender's preference, h264 by default
        {{{"codec", "hevc"}, {"hdr", true}}, true, true, false},  // no HDR capture here
        {{{"codec", "hevc"}, {"hdr", true}}, false, true, false},
        {{{"codec", "h264"}, {"hdr", true}}, true, false, false},
        {{{"codec", "hevc"}, {"hdr", 1}}, true, true, false},
    };
    for (const auto& c : cases) {
        UserDefaults defaults;
        defaults.set("remoteDisplayHDR", c.hdrSetting);
        auto offer = parseOffer(wifiOffer(c.offer), defaults, offerTestContext());
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->useHEVC, c.hevc) << c.offer.dump();
        EXPECT_EQ(offer->useHDR, c.hdr) << c.offer.dump();
    }
}

TEST(RemoteDisplayOfferTest, UnusableOffersAreRefused) {
    const std::vector<Json> refused = {
        Json::object(),
        {{"width", "2560"}, {"height", 1600}, {"port", 5000}, {"addresses", {"192.168.1.20"}}},
        {{"width", 0}, {"height", 1600}, {"port", 5000}, {"addresses", {"192.168.1.20"}}},
        {{"width", 2560}, {"height", -3}, {"port", 5000}, {"addresses", {"192.168.1.20"}}},
        {{"width", 16385}, {"height", 1600}, {"port", 5000}, {"addresses", {"192.168.1.20"}}},
        {{"width", 2560}, {"height", 1e19}, {"port", 5000}, {"addresses", {"192.168.1.20"}}},
        {{"width", 2560}, {"height", 1600}, {"addresses", {"192.168.1.20"}}},
        {{"width", 2560}, {"height", 1600}, {"port", 70000}, {"addresses", {"192.168.1.20"}}},
        {{"width", 2560}, {"height", 1600}, {"port", 5000}},
        {{"width", 2560}, {"height", 1600}, {"port", 5000}, {"addresses", {"192.168.1.20", 7}}},
        Json::array(),
        "offer",
    };
    UserDefaults defaults;
    for (const auto& body : refused) EXPECT_FALSE(parseOffer(body, defaults, offerTestContext())) << body.dump();

    auto edge = parseOffer(wifiOffer({{"width", 16384}, {"height", 16384}}), defaults, offerTestContext());
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->pointWidth, 8192);
    EXPECT_EQ(edge->peerPixelHeight, 16384);
}

TEST(RemoteDisplayOfferTest, DestinationFollowsTheLinkAndStaysOnLocalSubnets) {
    UserDefaults defaults;
    testing::LogCapture logs;
    auto fromLan = parseOffer(wifiOffer({{"addresses", {"10.0.0.5"}}}), defaults, offerTestContext("192.168.1.20"));
    ASSERT_TRUE(fromLan);
    EXPECT_EQ(fromLan->host, "192.168.1.20");
    EXPECT_EQ(fromLan->port, 5000);
    EXPECT_TRUE(logs.contains("services", "Streaming to the connection's peer address 192.168.1.20, which was not in the "
                                          "offered list [\"10.0.0.5\"]"));

    struct Case {
        std::vector<std::string> addresses;
        std::optional<std::string> host;
    };
    // Without an IPv4 link address only an address on one of our subnets is used.
    const std::vector<Case> cases = {
        {{"203.0.113.9", "192.168.1.77"}, "192.168.1.77"},
        {{"203.0.113.9"}, std::nullopt},
        {{"fe80::1", "192.168.2.1"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto offer = parseOffer(wifiOffer({{"addresses", c.addresses}}), defaults, offerTestContext(std::nullopt));
        EXPECT_EQ(offer ? std::optional<std::string>(offer->host) : std::nullopt, c.host);
    }
}

TEST(RemoteDisplayOfferTest, ALoopbackPeerIsBluetoothOnly) {
    UserDefaults defaults;
    std::vector<std::string> warnings;
    auto context = offerTestContext("127.0.0.1");
    context.warn = [&](const std::string& text) { warnings.push_back(text); };
    EXPECT_FALSE(parseOffer(wifiOffer(), defaults, context));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Tablet is connected over Bluetooth only. Put both devices on the same Wi-Fi network or enable "
                           "the internet relay on both.");
}

TEST(RemoteDisplayOfferTest, TransportIsUsbThenRelayThenWifiAndTheHostIsTakenOnce) {
    UserDefaults defaults;
    int takes = 0;
    auto context = offerTestContext();
    auto host = std::shared_ptr<UsbAccessoryHost>(std::shared_ptr<void>(), reinterpret_cast<UsbAccessoryHost*>(1));
    context.takeAccessoryHost = [&] {
        ++takes;
        return std::exchange(host, nullptr);
    };
    auto usb = parseOffer(Json{{"width", 2560}, {"height", 1600}, {"relayChannel", "tok"}}, defaults, context);
    ASSERT_TRUE(usb);
    EXPECT_TRUE(std::holds_alternative<RemoteDisplayOffer::UsbAccessory>(usb->transport));
    EXPECT_TRUE(usb->host.empty());
    EXPECT_EQ(usb->port, 0);

    auto relay = parseOffer(Json{{"width", 2560}, {"height", 1600}, {"relayChannel", "tok"}}, defaults, context);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->transport, RemoteDisplayOffer::Transport(RemoteDisplayOffer::Relay{"tok"}));

    // An invalid panel takes nothing out.
    EXPECT_FALSE(parseOffer(Json{{"width", 0}, {"height", 1600}}, defaults, context));
    EXPECT_EQ(takes, 2);
    // A refused network offer still took its host out.
    EXPECT_FALSE(parseOffer(Json{{"width", 10}, {"height", 10}}, defaults, context));
    EXPECT_EQ(takes, 3);
}

TEST(RemoteDisplayOfferTest, Ipv4HostOfLinkAddresses) {
    struct Case {
        const char* text;
        bool v6;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20", false, "192.168.1.20"},
        {"::ffff:10.0.0.7", true, "10.0.0.7"},
        {"fe80::1", true, std::nullopt},
        {"::1", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SocketAddress address;
        if (c.v6) {
            sockaddr_in6 raw{};
            raw.sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.text, &raw.sin6_addr), 1);
            address = SocketAddress(raw);
        } else {
            address = *SocketAddress::fromIPv4(c.text);
        }
        EXPECT_EQ(remote_display::ipv4Host(address), c.host) << c.text;
    }
    EXPECT_EQ(remote_display::ipv4Host(SocketAddress()), std::nullopt);
}

TEST(RemoteDisplayPreferencesTest, ReadersGiveTheirDefaultsAndRules) {
    UserDefaults defaults;
    EXPECT_EQ(remote_display::chosenTransport(defaults), "wifi");
    EXPECT_EQ(remote_display::preferredCodec(defaults), "h264");
    EXPECT_EQ(remote_display::viewerCodec(defaults), "h264");
    EXPECT_FALSE(remote_display::viewerClientCursor(defaults));
    EXPECT_EQ(remote_display::viewerScaling(defaults), 0);
    EXPECT_EQ(remote_display::viewerSize(remote_display::viewResolution(defaults)), std::make_pair(8192, 4320));

    struct Case {
        const char* key;
        Json value;
        std::function<std::string(const UserDefaults&)> read;
        std::string expected;
    };
    auto transport = [](const UserDefaults& d) { return remote_display::chosenTransport(d); };
    auto codec = [](const UserDefaults& d) { return remote_display::preferredCodec(d); };
    auto viewCodec = [](const UserDefaults& d) { return remote_display::viewerCodec(d); };
    auto cursor = [](const UserDefaults& d) { return std::string(remote_display::viewerClientCursor(d) ? "client" : "system"); };
    const std::vector<Case> cases = {
        {"remoteDisplayTransport", "usbAdb", transport, "usb"},
        {"remoteDisplayTransport", "usb", transport, "usb"},
        {"remoteDisplayTransport", "USB", transport, "USB"},  // not "usb": the network
        {"remoteDisplayCodec", "HEVC", codec, "hevc"},
        {"remoteDisplayCodec", "h265", codec, "h264"},
        {"remoteDisplayCodec", 5, codec, "h264"},
        {"remoteDesktopViewCodec", "Hevc", viewCodec, "hevc"},
        {"remoteDesktopViewCursor", "Client", cursor, "system"},
        {"remoteDesktopViewCursor", "client", cursor, "client"},
    };
    for (const auto& c : cases) {
        UserDefaults d;
        d.set(c.key, c.value);
        EXPECT_EQ(c.read(d), c.expected) << c.key << " " << c.value.dump();
    }
}

TEST(RemoteDisplayPreferencesTest, ViewerSizes) {
    const std::vector<std::pair<std::string, std::pair<int, int>>> cases = {
        {"native", {8192, 4320}}, {"80", {4096, 1728}},         {"1280x720", {1280, 720}},
        {"3440x", {3440, 1080}},  {"x", {1920, 1080}},          {"1920x1080x5", {1920, 1080}},
        {"abcx900", {1920, 900}}, {"99999999999x1", {1920, 1}}, {"", {1920, 1080}},
    };
    for (const auto& [text, size] : cases) EXPECT_EQ(remote_display::viewerSize(text), size) << text;
}

}  // namespace
}  // namespace orbilane
