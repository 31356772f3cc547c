#pragma once
// One device's display session: the monitor it shows (a monitor strip made for it, or the
// primary monitor in a desktop mirror), a capture thread that grabs it at the offer's frame
// rate, the encoder, the one frame sink of the offer's transport, and the injector for its
// touches. A tick with nothing drawn on the monitor (the server's damage reports) and no
// cursor move is idle: nothing is grabbed or encoded unless a keyframe is due, and a requested
// keyframe comes at the next tick. Where the server cannot report drawing, each grab is
// compared with the last one instead. The monitor's place is read again when the server
// reports a change of the screen, once a second (monitors come and go without an event), and,
// without reports, on every tick. The encoder lives on
// the capture thread: it is made anew there when the monitor's size changes, so no frame is
// ever encoded by an encoder being replaced. The cursor is drawn into
// the picture, or, for a device that draws it itself, its shape is polled and handed on.
// A desktop mirror keeps the display awake and the user active while it runs.
//
// start() and stop() on the main thread; requestKeyframe() on any thread.

#include "Platform/DisplayPower.h"
#include "Platform/MainQueue.h"
#include "Platform/ScreenGrabber.h"
#include "Platform/VirtualDisplayBackend.h"
#include "Platform/X11Desktop.h"
#include "RemoteDisplay/DisplayEncoder.h"
#include "RemoteDisplay/DisplayFrameSink.h"
#include "Services/RemoteDisplay/DisplaySession.h"
#include "Services/RemoteDisplay/VirtualDisplay.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

namespace orbilane {

class RemoteDisplaySession final : public DisplaySession, public std::enable_shared_from_this<RemoteDisplaySession> {
public:
    static constexpr std::chrono::seconds startWatchdog{8};
    static constexpr std::chrono::seconds wakeHeartbeat{5};
    static constexpr std::chrono::milliseconds cursorPoll{150};
    static constexpr std::chrono::seconds keyframeSpacing{1};
    // The screen settles while the session starts: a size change this soon after the session
    // was made keeps the encoder (the grab scales the monitor into the stream's size); one
    // that lasts is taken up after it.
    static constexpr std::chrono::seconds startupSizeGuard{3};

    struct Parts {
        std::string deviceId;
        std::shared_ptr<MainQueue> queue;
        // The monitor made for the device; none in a desktop mirror.
        std::unique_ptr<VirtualDisplay> display;
        // Where the streamed monitor is now; nothing once it is gone.
        std::function<std::optional<ScreenRect>()> bounds;
        // Why the pointer cannot reach the streamed monitor now (empty: it can); none: it always can.
        std::function<std::string()> reach;
        // The stream's size for a monitor of a given size (the mirror scales it down).
        std::function<ScreenGrabber::Size(const ScreenRect&)> streamSize;
        std::shared_ptr<ScreenGrabber> grabber;
        std::shared_ptr<CursorSource> cursor;
        std::shared_ptr<InputInjector> injector;
        std::shared_ptr<DisplayFrameSink> sink;
        std::shared_ptr<DisplayPower> power;  // used by a desktop mirror only
        DisplayEncoder::Settings encoder;     // its width and height are set here
        bool mirror = false;
        bool clientCursor = false;
        int fps = 60;
        // False: no capture thread; the test calls captureTick() itself (start() grabs nothing).
        bool captureThread = true;
    };

    // Null when the encoder cannot be made for the monitor's size (`failure` says why).
    static std::shared_ptr<RemoteDisplaySession> create(Parts parts, std::string& failure);
    ~RemoteDisplaySession() override;

    void start(std::function<void(std::optional<std::string> error)> done) override;
    void stop() override;
    void requestKeyframe() override;
    std::uint64_t encodedFrames() const override { return encodedFrames_.load(); }
    DisplayInputInjector& inputInjector() override { return *injector_; }

    // One capture step: grab the monitor, draw the cursor, encode when the picture changed or
    // a keyframe is due. False when the monitor is gone or the grab failed (`error` says why).
    bool captureTick(std::string& error);
    std::uint64_t capturedFrames() const { return capturedFrames_.load(); }
    std::uint64_t idleTicks() const { return idleTicks_.load(); }
    // True once the grabber turned out unable to report drawing.
    bool comparesPictures() const { return comparePictures_.load(); }
    bool holdsPower() const { return displayAwake_ != nullptr; }
    const std::optional<ScreenRect> streamedArea() const { return parts_.bounds ? parts_.bounds() : std::nullopt; }

private:
    explicit RemoteDisplaySession(Parts parts);
    bool makeEncoder(int width, int height, std::string& failure);
    void onAccessUnit(AccessUnit&& unit, bool isKeyframe);
    void captureLoop(std::function<void(std::optional<std::string>)> done);
    void drawCursor(const ScreenRect& area, const CursorImage& cursor);
    void pollCursor();
    void heartbeat();
    void ended(const std::string& why);

    Parts parts_;
    std::unique_ptr<DisplayInputInjector> injector_;
    // Touched on the capture thread only (and in create/stop, when it does not run).
    std::unique_ptr<DisplayEncoder> encoder_;
    YuvImage picture_;
    YuvImage previous_;
    ScreenRect lastArea_;
    // The monitor size the encoder was made for.
    int encodedAreaWidth_ = 0;
    int encodedAreaHeight_ = 0;
    MainQueue::Clock::time_point startedAt_;
    bool startupChangeLogged_ = false;
    // The monitor's place is read again at the next tick (a screen change, a failed grab).
    bool rereadArea_ = true;
    int ticksSinceRead_ = 0;
    std::atomic<bool> comparePictures_{false};
    // Where the cursor drawn into the last encoded picture was, and its shape.
    std::optional<std::tuple<int, int, std::uint64_t>> drawnCursor_;

    std::atomic<bool> needsKeyframe_{true};
    std::mutex keyframeMutex_;
    std::optional<MainQueue::Clock::time_point> lastForcedKeyframe_;
    std::atomic<std::uint64_t> encodedFrames_{0};
    std::atomic<std::uint64_t> encodedBytes_{0};
    std::atomic<std::uint64_t> capturedFrames_{0};
    std::atomic<std::uint64_t> idleTicks_{0};

    std::thread thread_;
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::atomic<bool> endedOnce_{false};

    std::shared_ptr<ScheduledCall> watchdog_;
    std::shared_ptr<ScheduledCall> heartbeat_;
    std::shared_ptr<ScheduledCall> cursorTimer_;
    std::uint64_t lastCursorSerial_ = 0;
    std::unique_ptr<PowerHold> displayAwake_;
    std::unique_ptr<PowerHold> userActive_;
};

// Builds the program's sessions: a monitor strip through the virtual display backend (or the
// primary monitor for a mirror), the X11 grabber and cursor, the encoder and the offer's sink.
class RemoteDisplaySessionFactory final : public DisplaySessionFactory {
public:
    struct Environment {
        std::shared_ptr<MainQueue> queue;
        std::string xDisplay;  // empty: $DISPLAY
        std::shared_ptr<VirtualDisplayBackend> displays;
        std::shared_ptr<InputInjector> injector;
        std::shared_ptr<DisplayPower> power;
        // The encoder's settings before the offer's size, rate, bit rate and codec go in.
        DisplayEncoder::Settings encoder;
        // Opens relay channels for relay offers; default: the relay transport's.
        std::function<std::shared_ptr<DisplayFrameSink>(const std::string& token)> relaySink;
        // Replaces every transport's sink (tests).
        std::function<std::shared_ptr<DisplayFrameSink>(const RemoteDisplayOffer&)> makeSink;
        bool captureThread = true;
    };
    explicit RemoteDisplaySessionFactory(Environment environment) : env_(std::move(environment)) {}

    std::shared_ptr<DisplaySession> build(const std::string& deviceId, const RemoteDisplayOffer& offer, bool mirror,
                                          std::string& failure) override;

    // A mirror's stream size: the monitor scaled into the device's pixels, never up, even.
    static ScreenGrabber::Size mirrorSize(const ScreenRect& monitor, int ceilingWidth, int ceilingHeight);

private:
    Environment env_;
};

}  // namespace orbilane
