#pragma once
// A window that shows a device's screen and reports this desktop's pointer and keys for it.
// The remote display service owns one per viewed device and turns what it reports into
// packets; the user interface builds them (RemoteDesktopViewerSession). Main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

struct ViewerKey {
    std::optional<std::string> text;  // what the key typed, or the unmodified character
    std::optional<int> specialKey;    // 1 (Backspace) ... 32 (F12)
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
};

class RemoteViewer {
public:
    virtual ~RemoteViewer() = default;

    // Set by the owner before openWindow; each runs on the main thread.
    std::function<void(const std::string& phase, double x, double y)> onPointer;
    std::function<void(double dx, double dy)> onScroll;
    std::function<void(const ViewerKey& key)> onKey;
    std::function<void()> onKeyframeNeeded;
    std::function<void(const std::string& deviceId)> onClosed;
    std::function<void(const std::string& deviceId, const std::string& reason)> onRelayEnded;

    // Touch mode: captured for good, clicks and drags are touches.
    virtual void setTouchMode(bool touchMode) = 0;
    virtual void openWindow(int initialWidth, int initialHeight) = 0;
    // The video comes through a relay channel with this token instead of UDP.
    virtual void useRelayChannel(const std::string& token) = 0;
    virtual void setInputRate(double hz) = 0;
    virtual void showStatus(const std::string& text) = 0;
    // The device's cursor: an encoded image file (PNG) or none, its hot spot, its visibility.
    virtual void applyRemoteCursor(std::optional<std::vector<std::uint8_t>> image, double hotX, double hotY,
                                   bool visible) = 0;
    // Only datagrams from these addresses are shown; empty: the first sender that streams.
    virtual void setAllowedSources(const std::vector<std::string>& ipv4Addresses) = 0;
    // The picture asked of the device, which bounds what one frame of its video may hold.
    virtual void setPictureSize(int width, int height) = 0;
    virtual void stop() = 0;

    virtual const std::string& deviceId() const = 0;
    virtual std::optional<std::string> relayChannelToken() const = 0;
    // Of the receiver in use: the relay one when there is one, else the UDP one.
    virtual std::int64_t packetsReceived() const = 0;
    virtual std::int64_t framesCompleted() const = 0;
    // Of the UDP receiver.
    virtual std::uint16_t boundPort() const = 0;
    virtual std::vector<std::string> addresses() const = 0;
};

class RemoteViewerFactory {
public:
    virtual ~RemoteViewerFactory() = default;
    // Null when the viewer cannot listen for video.
    virtual std::shared_ptr<RemoteViewer> make(const std::string& deviceId, const std::string& deviceName,
                                               const std::string& codec) = 0;
};

}  // namespace orbilane
