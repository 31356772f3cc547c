#include "Services/RemoteDisplay/RemoteDisplaySession.h"

#include "Platform/Log.h"
#include "RemoteDisplay/AccessoryDisplayStreamer.h"
#include "RemoteDisplay/DisplayStreamer.h"
#include "RemoteDisplay/RelayDisplayStreamer.h"
#include "Services/RemoteDisplay/UsbAccessoryHost.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orbilane {

namespace {

const Logger& log() { return Logger::services(); }

// The accessory streamer's view of the USB link.
class UsbStreamHost final : public AccessoryStreamHost {
public:
    explicit UsbStreamHost(std::shared_ptr<UsbAccessoryHost> host) : host_(std::move(host)) {}
    Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        if (auto error = host_->write(bytes)) return unexpected(error->description());
        return {};
    }
    void close() override { host_->close(); }

private:
    std::shared_ptr<UsbAccessoryHost> host_;
};

std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

std::shared_ptr<RemoteDisplaySession> RemoteDisplaySession::create(Parts parts, std::string& failure) {
    std::shared_ptr<RemoteDisplaySession> session(new RemoteDisplaySession(std::move(parts)));
    auto area = session->parts_.bounds ? session->parts_.bounds() : std::nullopt;
    if (!area) {
        failure = "The monitor to stream is not there.";
        return nullptr;
    }
    const auto size = session->parts_.streamSize(*area);
    if (size.width < 2 || size.height < 2 || !session->makeEncoder(size.width, size.height, failure)) {
        if (failure.empty()) failure = "The stream would be empty.";
        return nullptr;
    }
    session->lastArea_ = *area;
    session->encodedAreaWidth_ = area->width;
    session->encodedAreaHeight_ = area->height;
    session->startedAt_ = session->parts_.queue->now();
    if (auto accessory = std::dynamic_pointer_cast<AccessoryDisplayStreamer>(session->parts_.sink)) {
        std::weak_ptr<RemoteDisplaySession> weak = session;
        accessory->setOnFrameDropped([weak] {
            if (auto self = weak.lock()) self->requestKeyframe();
        });
    }
    return session;
}

RemoteDisplaySession::RemoteDisplaySession(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.queue) parts_.queue = MainQueue::main();
    injector_ = std::make_unique<DisplayInputInjector>(parts_.injector, parts_.bounds, parts_.reach);
}

RemoteDisplaySession::~RemoteDisplaySession() { stop(); }

bool RemoteDisplaySession::makeEncoder(int width, int height, std::string& failure) {
    auto settings = parts_.encoder;
    settings.width = width & ~1;
    settings.height = height & ~1;
    settings.fps = parts_.fps;
    auto encoder = DisplayEncoder::create(settings);
    if (!encoder) {
        failure = "No video encoder could be opened for a " + std::to_string(settings.width) + "x" +
                  std::to_string(settings.height) + " stream.";
        return false;
    }
    RemoteDisplaySession* self = this;
    encoder->setOnAccessUnit([self](AccessUnit&& unit, bool isKeyframe) { self->onAccessUnit(std::move(unit), isKeyframe); });
    if (encoder_) encoder_->invalidate();
    encoder_ = std::move(encoder);
    picture_.resize(settings.width, settings.height);
    previous_ = YuvImage();
    needsKeyframe_ = true;
    return true;
}

void RemoteDisplaySession::onAccessUnit(AccessUnit&& unit, bool isKeyframe) {
    const auto frames = ++encodedFrames_;
    const auto bytes = (encodedBytes_ += unit.size());
    if (frames % 120 == 1) {
        log().info("Display stream: {} frames encoded, {} KiB total, last frame {} B keyframe={}", frames, bytes / 1024,
                   unit.size(), isKeyframe);
    }
    if (parts_.sink) parts_.sink->send(std::move(unit), isKeyframe);
}

void RemoteDisplaySession::start(std::function<void(std::optional<std::string>)> done) {
    std::weak_ptr<RemoteDisplaySession> weak = weak_from_this();
    watchdog_ = parts_.queue->postAfter(startWatchdog, [weak] {
        auto self = weak.lock();
        if (!self || self->encodedFrames_ > 0) return;
        log().error("No frames encoded within 8s of starting for {} (captured {}); ending the session so it can be retried",
                    self->parts_.deviceId, self->capturedFrames_.load());
        if (self->onEnded) self->onEnded(self->parts_.deviceId);
    });
    if (parts_.clientCursor && parts_.cursor) pollCursor();
    if (parts_.mirror && parts_.power) {
        parts_.power->declareUserActivity();
        displayAwake_ = parts_.power->preventDisplaySleep("Orbilane is streaming this desktop to a paired device");
        userActive_ = parts_.power->holdUserActive("Orbilane remote session in use");
        heartbeat_ = parts_.queue->postAfter(wakeHeartbeat, [weak] {
            if (auto self = weak.lock()) self->heartbeat();
        });
    }
    if (!parts_.captureThread) {
        parts_.queue->post([done] { done(std::nullopt); });
        return;
    }
    thread_ = std::thread([this, done] { captureLoop(done); });
}

void RemoteDisplaySession::captureLoop(std::function<void(std::optional<std::string>)> done) {
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(parts_.fps, 1));
    auto next = std::chrono::steady_clock::now();
    bool first = true;
    // A grab refused while the screen is being reconfigured is tried again; a second of them,
    // or a monitor that is gone, ends the session.
    int failures = 0;
    while (true) {
        std::string error;
        const bool ok = captureTick(error);
        if (first) {
            first = false;
            parts_.queue->post([done, ok, error] { done(ok ? std::nullopt : std::optional<std::string>(error)); });
            if (!ok) break;
        } else if (!ok) {
            const bool gone = !parts_.bounds || !parts_.bounds();
            if (gone || ++failures >= std::max(parts_.fps, 1)) {
                ended(error);
                break;
            }
        } else {
            failures = 0;
        }
        next += interval;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // a slow tick is not caught up with a burst
        std::unique_lock lock(stopMutex_);
        if (stopSignal_.wait_until(lock, next, [this] { return stopping_; })) break;
    }
    // The encoder goes with the thread that used it.
    if (encoder_) encoder_->invalidate();
}

bool RemoteDisplaySession::captureTick(std::string& error) {
    std::optional<ScreenGrabber::Changes> changes;
    if (parts_.grabber && !comparePictures_) {
        changes = parts_.grabber->changes({lastArea_.x, lastArea_.y, lastArea_.width, lastArea_.height});
        if (!changes) {
            comparePictures_ = true;
            log().notice("The X server does not report drawing (no DAMAGE extension): idle frames of {} are found by "
                          "comparing each grab with the last",
                          parts_.deviceId);
        }
    }
    // RandR sends no event when a monitor is added or deleted: the place is also read once a
    // second.
    const bool reread = !changes || changes->screenChanged || rereadArea_ || ++ticksSinceRead_ >= std::max(parts_.fps, 1);
    if (reread) ticksSinceRead_ = 0;
    auto area = !reread ? std::optional<ScreenRect>(lastArea_) : parts_.bounds ? parts_.bounds() : std::nullopt;
    if (!area) {
        error = parts_.display && !parts_.display->lostReason().empty() ? parts_.display->lostReason()
                                                                          : "the streamed monitor is gone";
        return false;
    }
    const bool moved = area->x != lastArea_.x || area->y != lastArea_.y;
    if (area->width != encodedAreaWidth_ || area->height != encodedAreaHeight_) {
        if (parts_.queue->now() - startedAt_ <= startupSizeGuard) {
            if (!std::exchange(startupChangeLogged_, true)) {
                log().info("Ignoring a screen-parameters change during session start-up");
            }
        } else {
            const auto size = parts_.streamSize(*area);
            log().info("The streamed monitor is now {}x{}; the stream becomes {}x{}", area->width, area->height,
                       size.width, size.height);
            if (size.width < 2 || size.height < 2 || !makeEncoder(size.width, size.height, error)) {
                if (error.empty()) error = "the monitor became too small to stream";
                return false;
            }
            encodedAreaWidth_ = area->width;
            encodedAreaHeight_ = area->height;
        }
    }
    lastArea_ = *area;
    if (!encoder_ || !parts_.grabber) {
        error = "no encoder";
        return false;
    }
    std::optional<CursorImage> cursor;
    if (!parts_.clientCursor && parts_.cursor) cursor = parts_.cursor->current();
    std::optional<std::tuple<int, int, std::uint64_t>> cursorPlace;
    if (cursor) cursorPlace = std::make_tuple(cursor->x - cursor->hotX, cursor->y - cursor->hotY, cursor->serial);
    // The server keeps the cursor out of the screen's pixels: its moves are no damage.
    if (changes && !changes->drawn && !changes->screenChanged && !rereadArea_ && !moved && cursorPlace == drawnCursor_ &&
        !needsKeyframe_.load()) {
        ++idleTicks_;
        return true;
    }
    rereadArea_ = false;
    if (!parts_.grabber->grab({area->x, area->y, area->width, area->height}, picture_)) {
        error = "the X server refused to show the monitor's pixels (" + std::to_string(area->width) + "x" +
                std::to_string(area->height) + "+" + std::to_string(area->x) + "+" + std::to_string(area->y) + ")";
        rereadArea_ = true;
        return false;
    }
    ++capturedFrames_;
    if (cursor) drawCursor(*area, *cursor);
    const bool keyframe = needsKeyframe_.exchange(false);
    if (!changes) {
        const bool unchanged = previous_.data.size() == picture_.data.size() &&
                               std::memcmp(previous_.data.data(), picture_.data.data(), picture_.data.size()) == 0;
        if (unchanged && !keyframe) {
            ++idleTicks_;
            return true;
        }
    }
    drawnCursor_ = cursorPlace;
    encoder_->encode(picture_, keyframe);
    if (!changes) {
        std::swap(previous_, picture_);
        picture_.resize(previous_.width, previous_.height);
    }
    return true;
}

void RemoteDisplaySession::drawCursor(const ScreenRect& area, const CursorImage& image) {
    const CursorImage* cursor = &image;
    if (cursor->width < 1 || cursor->height < 1 || area.width < 1 || area.height < 1 ||
        cursor->pixels.size() < static_cast<std::size_t>(cursor->width) * cursor->height) {
        return;
    }
    YuvImage& out = picture_;
    const double sx = double(out.width) / area.width;
    const double sy = double(out.height) / area.height;
    const int left = static_cast<int>(std::floor((cursor->x - cursor->hotX - area.x) * sx));
    const int top = static_cast<int>(std::floor((cursor->y - cursor->hotY - area.y) * sy));
    const int w = std::max(1, static_cast<int>(std::lround(cursor->width * sx)));
    const int h = std::max(1, static_cast<int>(std::lround(cursor->height * sy)));
    for (int dy = 0; dy < h; ++dy) {
        const int py = top + dy;
        if (py < 0 || py >= out.height) continue;
        const int cy = std::min(cursor->height - 1, static_cast<int>(dy / sy));
        for (int dx = 0; dx < w; ++dx) {
            const int px = left + dx;
            if (px < 0 || px >= out.width) continue;
            const int cx = std::min(cursor->width - 1, static_cast<int>(dx / sx));
            const std::uint32_t p = cursor->pixels[static_cast<std::size_t>(cy) * cursor->width + cx];
            const int a = static_cast<int>(p >> 24);
            if (a == 0) continue;
            // Premultiplied colour over the picture, in BT.601 limited range.
            const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            const int yc = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16 * a / 255;
            std::uint8_t& luma = out.y()[static_cast<std::size_t>(py) * out.lumaStride() + px];
            luma = clampByte(yc + luma * (255 - a) / 255);
            if ((px & 1) == 0 && (py & 1) == 0) {
                const int uc = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128 * a / 255;
                const int vc = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128 * a / 255;
                const std::size_t c = static_cast<std::size_t>(py / 2) * out.chromaStride() + px / 2;
                out.u()[c] = clampByte(uc + out.u()[c] * (255 - a) / 255);
                out.v()[c] = clampByte(vc + out.v()[c] * (255 - a) / 255);
            }
        }
    }
}

void RemoteDisplaySession::pollCursor() {
    if (stopped_) return;
    if (onCursorUpdate && parts_.cursor) {
        if (auto cursor = parts_.cursor->current(); cursor && cursor->serial != lastCursorSerial_) {
            lastCursorSerial_ = cursor->serial;
            auto png = cursorPng(*cursor);
            if (!png.empty()) onCursorUpdate(std::move(png), cursor->hotX, cursor->hotY);
        }
    }
    std::weak_ptr<RemoteDisplaySession> weak = weak_from_this();
    cursorTimer_ = parts_.queue->postAfter(cursorPoll, [weak] {
        if (auto self = weak.lock()) self->pollCursor();
    });
}

void RemoteDisplaySession::heartbeat() {
    if (stopped_ || !parts_.power) return;
    parts_.power->declareUserActivity();
    std::weak_ptr<RemoteDisplaySession> weak = weak_from_this();
    heartbeat_ = parts_.queue->postAfter(wakeHeartbeat, [weak] {
        if (auto self = weak.lock()) self->heartbeat();
    });
}

void RemoteDisplaySession::requestKeyframe() {
    const auto now = parts_.queue->now();
    {
        std::lock_guard lock(keyframeMutex_);
        if (lastForcedKeyframe_ && now - *lastForcedKeyframe_ < keyframeSpacing) {
            log().debug("Ignoring a keyframe request: one was forced very recently");
            return;
        }
        lastForcedKeyframe_ = now;
    }
    needsKeyframe_ = true;
}

void RemoteDisplaySession::ended(const std::string& why) {
    log().error("The display capture for {} ended: {}", parts_.deviceId, why);
    if (onEnded) onEnded(parts_.deviceId);
}

void RemoteDisplaySession::stop() {
    {
        std::lock_guard lock(stopMutex_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
    }
    stopSignal_.notify_all();
    for (auto* timer : {&watchdog_, &heartbeat_, &cursorTimer_}) {
        if (*timer) (*timer)->cancel();
        timer->reset();
    }
    if (thread_.joinable()) {
        thread_.join();
    } else if (encoder_) {
        encoder_->invalidate();
    }
    injector_->releaseHeld();
    displayAwake_.reset();
    userActive_.reset();
    if (parts_.sink) parts_.sink->stop();
    log().info("Remote display session stopped for {}", parts_.deviceId);
}

ScreenGrabber::Size RemoteDisplaySessionFactory::mirrorSize(const ScreenRect& monitor, int ceilingWidth, int ceilingHeight) {
    const double dw = std::max(monitor.width, 1);
    const double dh = std::max(monitor.height, 1);
    const double s = std::min({ceilingWidth / dw, ceilingHeight / dh, 1.0});
    return {static_cast<int>(s * dw) & ~1, static_cast<int>(s * dh) & ~1};
}

std::shared_ptr<DisplaySession> RemoteDisplaySessionFactory::build(const std::string& deviceId,
                                                                   const RemoteDisplayOffer& offer, bool mirror,
                                                                   std::string& failure) {
    RemoteDisplaySession::Parts parts;
    parts.deviceId = deviceId;
    parts.queue = env_.queue;
    parts.injector = env_.injector;
    parts.power = env_.power;
    parts.mirror = mirror;
    parts.clientCursor = offer.clientCursor;
    parts.fps = offer.fps;
    parts.captureThread = env_.captureThread;
    parts.encoder = env_.encoder;
    parts.encoder.bitrate = offer.bitrate;
    parts.encoder.hevc = offer.useHEVC;
    parts.encoder.hdr = offer.useHDR;

    if (mirror) {
        const std::string xDisplay = env_.xDisplay;
        if (!primaryMonitorBounds(xDisplay)) {
            failure = "Could not start sharing this desktop.";
            return nullptr;
        }
        const int m = offer.retina ? 2 : 1;
        const int ceilingWidth = offer.pointWidth * m;
        const int ceilingHeight = offer.pointHeight * m;
        parts.bounds = [xDisplay] { return primaryMonitorBounds(xDisplay); };
        parts.streamSize = [ceilingWidth, ceilingHeight](const ScreenRect& monitor) {
            return mirrorSize(monitor, ceilingWidth, ceilingHeight);
        };
    } else {
        if (!env_.displays) {
            failure = "Could not create the virtual display. This needs an X11 session whose X server can grow its screen.";
            return nullptr;
        }
        std::vector<VirtualDisplay::Size> alternates;
        for (const auto& size : offer.alternatePointSizes) alternates.push_back({size.width, size.height});
        std::string reason;
        parts.display = VirtualDisplay::create(*env_.displays, "Orbilane \u2014 " + offer.deviceName,
                                               {offer.pointWidth, offer.pointHeight}, offer.retina, alternates, offer.fps,
                                               reason);
        if (!parts.display) {
            failure = reason.empty() ? "Could not create the virtual display. This needs an X11 session whose X server can "
                                       "grow its screen."
                                     : reason;
            return nullptr;
        }
        parts.display->logRealisedGeometry(offer.retina ? 2.0 : 1.0);
        VirtualDisplay* display = parts.display.get();
        parts.bounds = [display] { return display->bounds(); };
        parts.reach = [display] { return display->pointerUnreachableReason(); };
        parts.streamSize = [](const ScreenRect& monitor) { return ScreenGrabber::Size{monitor.width, monitor.height}; };
    }

    if (env_.makeSink) {
        parts.sink = env_.makeSink(offer);
    } else if (std::holds_alternative<RemoteDisplayOffer::UsbAccessory>(offer.transport)) {
        if (!offer.accessoryHost) {
            log().error("Accessory transport chosen but no connected host; not starting");
            return nullptr;
        }
        log().info("Display transport: USB accessory");
        parts.sink = AccessoryDisplayStreamer::create(std::make_shared<UsbStreamHost>(offer.accessoryHost));
    } else if (const auto* relay = std::get_if<RemoteDisplayOffer::Relay>(&offer.transport)) {
        log().info("Display transport: internet relay");
        parts.sink = env_.relaySink ? env_.relaySink(relay->token) : RelayDisplayStreamer::create(relay->token);
    } else {
        log().info("Display transport: Wi-Fi to {}:{}", offer.host, offer.port);
        parts.sink = DisplayStreamer::create(offer.host, offer.port);
    }

    parts.grabber = ScreenGrabber::createX11(env_.xDisplay);
    if (!parts.grabber) {
        failure = "Could not capture the screen: the X display has no shared-memory extension or cannot be opened.";
        parts.sink->stop();
        return nullptr;
    }
    parts.cursor = CursorSource::createX11(env_.xDisplay);
    auto sink = parts.sink;
    auto session = RemoteDisplaySession::create(std::move(parts), failure);
    if (!session) sink->stop();
    return session;
}

}  // namespace orbilane
