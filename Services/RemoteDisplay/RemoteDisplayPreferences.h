#pragma once
// The settings of the remote display service, in the standard user defaults: how this desktop
// serves an extra display to a device (read when a display session starts) and how a device's
// desktop is viewed (read when viewing starts). The control center's display and remote-desktop
// panels are their only writers. Each reader gives the default for a value that is absent or of
// the wrong type; values off the panels' lists are passed on as stored.

#include "Platform/UserDefaults.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orbilane::remote_display {

inline constexpr const char* serviceId = "org.zentrovia.services.remotedisplay";

// Serving a display.
inline constexpr const char* codecKey = "remoteDisplayCodec";                  // text, "h264"
inline constexpr const char* scaleKey = "remoteDisplayScale";                  // number, 2.0
inline constexpr const char* retinaKey = "remoteDisplayRetina";                // Boolean, true
inline constexpr const char* hiDpiKey = "remoteDisplayHiDPI";                  // Boolean, retina's fallback
inline constexpr const char* transportKey = "remoteDisplayTransport";          // text, "wifi"
inline constexpr const char* fpsKey = "remoteDisplayFps";                      // integer, 0 = the device's
inline constexpr const char* hdrKey = "remoteDisplayHDR";                      // Boolean, false
inline constexpr const char* desktopMirrorKey = "remoteDisplayDesktopMirror";  // Boolean, false
// Set only from outside the program; no panel writes them.
inline constexpr const char* pointWidthKey = "remoteDisplayPointWidth";  // integer, used from 640
inline constexpr const char* pointHeightKey = "remoteDisplayPointHeight";  // integer, used from 480
inline constexpr const char* maxWidthKey = "remoteDisplayMaxWidth";  // integer, 0 = no cap

inline constexpr const char* defaultCodec = "h264";
inline constexpr double defaultScale = 2.0;
inline constexpr const char* defaultTransport = "wifi";

// Viewing a device's desktop.
inline constexpr const char* viewResolutionKey = "remoteDesktopViewResolution";  // text, "native"
inline constexpr const char* viewCodecKey = "remoteDesktopViewCodec";            // text, "h264"
inline constexpr const char* viewCursorKey = "remoteDesktopViewCursor";          // text, "system"
inline constexpr const char* viewScalingKey = "remoteDesktopViewScaling";        // integer, 0

inline constexpr const char* defaultViewResolution = "native";
inline constexpr const char* defaultViewCodec = "h264";
inline constexpr const char* defaultViewCursor = "system";

// The resolutions a viewer may ask for, in order: (stored key, label).
inline constexpr std::array<std::pair<const char*, const char*>, 9> viewerResolutions{{
    {"native", "Native"},
    {"80", "80%"},
    {"5120x2160", "5120 × 2160"},
    {"3440x1440", "3440 × 1440"},
    {"2560x1080", "2560 × 1080"},
    {"2560x1440", "2560 × 1440"},
    {"1920x1080", "1920 × 1080"},
    {"1600x900", "1600 × 900"},
    {"1280x720", "1280 × 720"},
}};

// ---- Typed reads

inline std::string textSetting(const UserDefaults& defaults, const char* key, const char* fallback) {
    auto value = defaults.object(key);
    return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

inline bool boolSetting(const UserDefaults& defaults, const char* key, bool fallback) {
    auto value = defaults.object(key);
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

// Integers only, held to the range of int; anything else reads as `fallback`.
inline int intSetting(const UserDefaults& defaults, const char* key, int fallback) {
    auto value = defaults.object(key);
    if (!value) return fallback;
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                               : static_cast<int>(n);
    }
    if (value->is_number_integer()) {
        const auto n = value->get<std::int64_t>();
        if (n > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        if (n < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        return static_cast<int>(n);
    }
    return fallback;
}

inline double numberSetting(const UserDefaults& defaults, const char* key, double fallback) {
    auto value = defaults.object(key);
    return value && value->is_number() ? value->get<double>() : fallback;
}

inline std::string displayCodec(const UserDefaults& d) { return textSetting(d, codecKey, defaultCodec); }
inline double displayScale(const UserDefaults& d) { return numberSetting(d, scaleKey, defaultScale); }
inline bool displayRetina(const UserDefaults& d) {
    auto value = d.object(retinaKey);
    if (value && value->is_boolean()) return value->get<bool>();
    return boolSetting(d, hiDpiKey, true);
}
inline std::string displayTransport(const UserDefaults& d) { return textSetting(d, transportKey, defaultTransport); }
inline int displayFps(const UserDefaults& d) { return intSetting(d, fpsKey, 0); }
inline bool displayHdr(const UserDefaults& d) { return boolSetting(d, hdrKey, false); }
inline bool displayDesktopMirror(const UserDefaults& d) { return boolSetting(d, desktopMirrorKey, false); }

inline std::string viewResolution(const UserDefaults& d) {
    return textSetting(d, viewResolutionKey, defaultViewResolution);
}
inline std::string viewCodec(const UserDefaults& d) { return textSetting(d, viewCodecKey, defaultViewCodec); }
inline std::string viewCursor(const UserDefaults& d) { return textSetting(d, viewCursorKey, defaultViewCursor); }
inline int viewScaling(const UserDefaults& d) { return intSetting(d, viewScalingKey, 0); }

// ---- What the service makes of them

// "usb" selects the USB accessory path ("usbAdb" is an older name of it); anything else the network.
inline std::string chosenTransport(const UserDefaults& d) {
    auto transport = displayTransport(d);
    return transport == "usbAdb" ? "usb" : transport;
}

// "hevc" when the stored text is hevc in any case, else "h264".
inline std::string codecChoice(const std::string& stored) {
    std::string lower = stored;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower == "hevc" ? "hevc" : "h264";
}
inline std::string preferredCodec(const UserDefaults& d) { return codecChoice(displayCodec(d)); }
inline std::string viewerCodec(const UserDefaults& d) { return codecChoice(viewCodec(d)); }
inline bool viewerClientCursor(const UserDefaults& d) { return viewCursor(d) == "client"; }
inline int viewerScaling(const UserDefaults& d) { return viewScaling(d); }

// The size a viewer asks the device for: "native" and "80" are fixed, any other text is read as
// <width>x<height>, 1920 and 1080 standing in for a part that is missing or not a number.
inline std::pair<int, int> viewerSize(const std::string& resolution) {
    if (resolution == "native") return {8192, 4320};
    if (resolution == "80") return {4096, 1728};
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : resolution + "x") {
        if (c != 'x') {
            piece += c;
        } else if (!piece.empty()) {
            pieces.push_back(std::exchange(piece, {}));
        }
    }
    auto parse = [](const std::string& text) -> std::optional<int> {
        if (text.empty() || text.size() > 9) return std::nullopt;
        int value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    std::optional<int> width = pieces.size() > 0 ? parse(pieces[0]) : std::nullopt;
    std::optional<int> height = pieces.size() > 1 ? parse(pieces[1]) : std::nullopt;
    return {width.value_or(1920), height.value_or(1080)};
}

}  // namespace orbilane::remote_display
