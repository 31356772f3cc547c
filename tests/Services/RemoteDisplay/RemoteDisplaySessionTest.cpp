// The display session: on a scripted screen and virtual time (keyframe limits, idle ticks, the
// start watchdog, the mirror's power holds, the cursor stream), and end to end on an Xvfb of
// the test's own (a window in the monitor strip decodes from the stream, touches move the
// pointer there, the screen shrinks back; damage and screen changes decide what is grabbed).

#include "Services/RemoteDisplay/RemoteDisplaySession.h"

#include "Platform/X11InputInjector.h"
#include "Platform/X11VirtualDisplayBackend.h"
#include "RemoteDisplay/DisplayStreamDecoder.h"
#include "fakes/LogCapture.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/PrivateXvfb.h"
#include "fakes/RecordingInputInjector.h"
#include "fakes/SimulatedUsbPhone.h"
#include "RemoteDisplay/RelayDisplayStreamer.h"
#include "RemoteDisplay/StreamFrameReader.h"
#include "Services/RemoteDisplay/UsbAccessoryHost.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

class RecordingSink final : public DisplayFrameSink {
public:
    void send(AccessUnit unit, bool isKeyframe) override {
        std::lock_guard lock(mutex);
        units.push_back({std::move(unit), isKeyframe});
    }
    void stop() override { ++stops; }
    std::vector<bool> keyframes() {
        std::lock_guard lock(mutex);
        std::vector<bool> out;
        for (auto& u : units) out.push_back(u.second);
        return out;
    }
    std::mutex mutex;
    std::vector<std::pair<AccessUnit, bool>> units;
    int stops = 0;
};

// A screen whose picture changes when the test says so.
class ScriptedScreen final : public ScreenGrabber {
public:
    int shade = 60;
    bool refuse = false;
    bool grab(const Rect&, YuvImage& out) override {
        if (refuse) return false;
        std::fill(out.y(), out.u(), static_cast<std::uint8_t>(shade));
        std::fill(out.u(), out.data.data() + out.data.size(), std::uint8_t{128});
        return true;
    }
    std::optional<Size> screenSize() override { return Size{1920, 1080}; }
};

class ScriptedCursor final : public CursorSource {
public:
    CursorImage image;
    ScriptedCursor() {
        image.width = image.height = 4;
        image.hotX = image.hotY = 1;
        image.serial = 1;
        image.pixels.assign(16, 0xFF000000u);
    }
    std::optional<CursorImage> current() override { return image; }
};

class RecordingPower final : public DisplayPower {
public:
    struct Hold : PowerHold {
        explicit Hold(int& count) : count(count) { ++count; }
        ~Hold() override { --count; }
        int& count;
    };
    int held = 0;
    int activity = 0;
    std::unique_ptr<PowerHold> preventDisplaySleep(const std::string&) override { return std::make_unique<Hold>(held); }
    std::unique_ptr<PowerHold> holdUserActive(const std::string&) override { return std::make_unique<Hold>(held); }
    void declareUserActivity() override { ++activity; }
};

struct ScriptedSessionFixture {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<ScriptedScreen> screen = std::make_shared<ScriptedScreen>();
    std::shared_ptr<ScriptedCursor> cursor = std::make_shared<ScriptedCursor>();
    std::shared_ptr<RecordingPower> power = std::make_shared<RecordingPower>();
    std::optional<ScreenRect> monitor = ScreenRect{0, 0, 320, 240};

    std::shared_ptr<RemoteDisplaySession> make(bool mirror = false, bool clientCursor = false) {
        RemoteDisplaySession::Parts parts;
        parts.deviceId = "tab";
        parts.queue = queue;
        parts.bounds = [this] { return monitor; };
        parts.streamSize = [](const ScreenRect& r) { return ScreenGrabber::Size{r.width, r.height}; };
        parts.grabber = screen;
        parts.cursor = cursor;
        parts.injector = std::make_shared<testing::RecordingInputInjector>();
        parts.sink = sink;
        parts.power = power;
        parts.encoder.acceleration = DisplayEncoder::Acceleration::softwareOnly;
        parts.mirror = mirror;
        parts.clientCursor = clientCursor;
        parts.fps = 30;
        parts.captureThread = false;
        std::string failure;
        auto session = RemoteDisplaySession::create(std::move(parts), failure);
        EXPECT_TRUE(session) << failure;
        return session;
    }
    void tick(RemoteDisplaySession& session) {
        std::string error;
        EXPECT_TRUE(session.captureTick(error)) << error;
    }
};

TEST(RemoteDisplaySessionTest, AStaticScreenIsSkippedUntilAKeyframeIsAskedFor) {
    ScriptedSessionFixture f;
    auto session = f.make();
    session->start([](auto) {});
    f.tick(*session);
    f.tick(*session);
    f.tick(*session);
    EXPECT_EQ(session->idleTicks(), 2u);
    session->requestKeyframe();
    f.tick(*session);  // the next tick, however static the screen
    f.screen->shade = 90;
    f.tick(*session);
    EXPECT_EQ(f.sink->keyframes(), (std::vector<bool>{true, true, false}));

    // One second between forced keyframes; several accepted requests give one keyframe.
    f.queue->advance(500ms);
    session->requestKeyframe();
    f.tick(*session);
    f.queue->advance(700ms);
    session->requestKeyframe();
    f.queue->advance(1100ms);
    session->requestKeyframe();
    f.tick(*session);
    f.tick(*session);
    EXPECT_EQ(f.sink->keyframes(), (std::vector<bool>{true, true, false, true}));
    session->stop();
    EXPECT_EQ(f.sink->stops, 1);
    session->stop();
    EXPECT_EQ(f.sink->stops, 1);
}

TEST(RemoteDisplaySessionTest, TheWatchdogEndsASessionThatNeverEncoded) {
    ScriptedSessionFixture f;
    auto silent = f.make();
    auto streaming = f.make();
    std::vector<std::string> ended;
    silent->onEnded = [&](const std::string& id) { ended.push_back("silent " + id); };
    streaming->onEnded = [&](const std::string& id) { ended.push_back("streaming " + id); };
    silent->start([](auto) {});
    streaming->start([](auto) {});
    f.tick(*streaming);
    f.queue->advance(7999ms);
    EXPECT_TRUE(ended.empty());
    f.queue->advance(1ms);
    EXPECT_EQ(ended, std::vector<std::string>{"silent tab"});
    f.queue->advance(60s);
    EXPECT_EQ(ended.size(), 1u);
}

TEST(RemoteDisplaySessionTest, AGoneMonitorOrARefusedGrabFailsTheTickAndASizeChangeRebuilds) {
    testing::LogCapture log;
    ScriptedSessionFixture f;
    auto session = f.make();
    f.tick(*session);
    // In the session's first three seconds the screen is settling: a new size keeps the
    // encoder, and is said once.
    f.monitor = ScreenRect{0, 0, 640, 480};
    f.queue->advance(RemoteDisplaySession::startupSizeGuard);
    f.screen->shade = 90;
    f.tick(*session);
    f.screen->shade = 120;
    f.tick(*session);
    ASSERT_EQ(f.sink->units.size(), 3u);
    EXPECT_FALSE(f.sink->units[2].second);
    const auto records = log.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const LogRecord& r) {
                                return r.message == "Ignoring a screen-parameters change during session start-up";
                            }),
              1);
    // Later it is taken up: a new encoder starts with a keyframe.
    f.queue->advance(1ms);
    f.tick(*session);
    ASSERT_EQ(f.sink->units.size(), 4u);
    EXPECT_TRUE(f.sink->units[3].second);
    f.screen->refuse = true;
    std::string error;
    EXPECT_FALSE(session->captureTick(error));
    EXPECT_NE(error.find("refused"), std::string::npos);
    f.monitor.reset();
    EXPECT_FALSE(session->captureTick(error));
    EXPECT_EQ(error, "the streamed monitor is gone");
}

TEST(RemoteDisplaySessionTest, AMirrorHoldsPowerAndDeclaresActivityUntilStopped) {
    ScriptedSessionFixture f;
    auto mirror = f.make(true);
    mirror->start([](auto) {});
    EXPECT_EQ(f.power->held, 2);
    EXPECT_EQ(f.power->activity, 1);
    f.queue->advance(15s);
    EXPECT_EQ(f.power->activity, 4);
    mirror->stop();
    EXPECT_EQ(f.power->held, 0);
    f.queue->advance(15s);
    EXPECT_EQ(f.power->activity, 4);

    auto strip = f.make(false);
    strip->start([](auto) {});
    EXPECT_EQ(f.power->held, 0);
}

TEST(RemoteDisplaySessionTest, MirrorSizes) {
    EXPECT_EQ(RemoteDisplaySessionFactory::mirrorSize({0, 0, 2560, 1440}, 2388, 1668).width, 2388);
    EXPECT_EQ(RemoteDisplaySessionFactory::mirrorSize({0, 0, 2560, 1440}, 2388, 1668).height, 1342);
    EXPECT_EQ(RemoteDisplaySessionFactory::mirrorSize({0, 0, 1920, 1080}, 2732, 2048).width, 1920);
    EXPECT_EQ(RemoteDisplaySessionFactory::mirrorSize({0, 0, 1920, 1080}, 2732, 2048).height, 1080);
}

TEST(RemoteDisplaySessionTest, TheCursorShapeIsSentOncePerChange) {
    ScriptedSessionFixture f;
    auto session = f.make(false, true);
    std::vector<std::vector<std::uint8_t>> shapes;
    session->onCursorUpdate = [&](std::optional<std::vector<std::uint8_t>> png, double x, double y) {
        ASSERT_TRUE(png);
        EXPECT_EQ(x, 1);
        EXPECT_EQ(y, 1);
        shapes.push_back(*png);
    };
    session->start([](auto) {});
    f.queue->advance(1s);
    EXPECT_EQ(shapes.size(), 1u);
    f.cursor->image.serial = 2;
    f.queue->advance(300ms);
    f.cursor->image.serial = 1;
    f.queue->advance(300ms);
    EXPECT_EQ(shapes.size(), 3u);
    ASSERT_GE(shapes[0].size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(shapes[0].begin(), shapes[0].begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    session->stop();
    f.cursor->image.serial = 5;
    f.queue->advance(1s);
    EXPECT_EQ(shapes.size(), 3u);
}

TEST(RemoteDisplaySessionTest, TheCursorIsDrawnIntoThePictureUnlessTheDeviceDrawsIt) {
    for (bool clientCursor : {false, true}) {
        ScriptedSessionFixture f;
        f.screen->shade = 200;
        f.cursor->image.x = 101;  // black 4x4 cursor at (100, 100)
        f.cursor->image.y = 101;
        auto session = f.make(false, clientCursor);
        f.tick(*session);
        ASSERT_EQ(f.sink->units.size(), 1u);
        auto decoder = DisplayStreamDecoder::create(false);
        ASSERT_TRUE(decoder);
        decoder->decodeNow(f.sink->units[0].first, true);
        auto picture = decoder->mailbox()->take();
        ASSERT_TRUE(picture);
        const std::uint8_t* p = picture->pixels.data() + 101 * picture->stride + 101 * 4;
        if (clientCursor) {
            EXPECT_GT(p[1], 150) << "no cursor in the picture";
        } else {
            EXPECT_LT(p[1], 60) << "the cursor is drawn";
        }
    }
}

// ---- On an X server of the test's own

struct XRect {
    Display* display = nullptr;
    Window window = 0;
};

XRect colouredWindow(const std::string& name, int x, int y, int w, int h, unsigned long rgb) {
    XRect r;
    r.display = XOpenDisplay(name.c_str());
    if (!r.display) return r;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = rgb;
    attributes.override_redirect = True;
    r.window = XCreateWindow(r.display, DefaultRootWindow(r.display), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapRaised(r.display, r.window);
    XSync(r.display, False);
    return r;
}

// Sessions on the test's X server, ticked by the test; touches are recorded.
RemoteDisplaySessionFactory::Environment environmentOn(const testing::PrivateXvfb& x) {
    RemoteDisplaySessionFactory::Environment env;
    env.queue = std::make_shared<testing::ManualMainQueue>();
    env.xDisplay = x.display();
    env.displays = std::make_shared<X11VirtualDisplayBackend>(x.display());
    env.injector = std::make_shared<testing::RecordingInputInjector>();
    env.encoder.acceleration = DisplayEncoder::Acceleration::softwareOnly;
    env.captureThread = false;
    return env;
}

RemoteDisplayOffer phoneOffer(int width, int height) {
    RemoteDisplayOffer offer;
    offer.deviceName = "Phone";
    offer.pointWidth = width;
    offer.pointHeight = height;
    offer.fps = 30;
    offer.bitrate = 4'000'000;
    return offer;
}

TEST(RemoteDisplaySessionX11Test, AWindowInTheStripReachesTheDeviceAndTouchesDriveThePointerThere) {
    if (!testing::PrivateXvfb::installed()) GTEST_SKIP() << "no Xvfb";
    testing::PrivateXvfb x(4096, 1600);
    ASSERT_TRUE(x.running());
    if (!x.useSmallerScreen(1280, 800)) GTEST_SKIP() << "no xrandr";
    auto sink = std::make_shared<RecordingSink>();
    auto env = environmentOn(x);
    env.injector = std::make_shared<X11InputInjector>(x.display());
    env.makeSink = [sink](const RemoteDisplayOffer&) { return sink; };
    RemoteDisplaySessionFactory factory(env);

    auto offer = phoneOffer(800, 600);
    offer.retina = true;
    offer.host = "192.0.2.1";
    offer.port = 5000;
    std::string failure;
    auto built = factory.build("phone", offer, false, failure);
    ASSERT_TRUE(built) << failure;
    auto session = std::static_pointer_cast<RemoteDisplaySession>(built);
    ASSERT_EQ(session->streamedArea(), (ScreenRect{1280, 0, 800, 600}));

    // A red window in the strip, a blue one on the main monitor.
    auto red = colouredWindow(x.display(), 1280 + 100, 100, 200, 150, 0xFF0000);
    auto blue = colouredWindow(x.display(), 100, 100, 200, 150, 0x0000FF);
    ASSERT_TRUE(red.display && blue.display);
    std::string error;
    ASSERT_TRUE(session->captureTick(error)) << error;
    ASSERT_EQ(sink->units.size(), 1u);
    auto decoder = DisplayStreamDecoder::create(false);
    decoder->decodeNow(sink->units[0].first, true);
    auto picture = decoder->mailbox()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 800);
    EXPECT_EQ(picture->height, 600);
    auto bgr = [&](int px, int py) {
        const std::uint8_t* p = picture->pixels.data() + py * picture->stride + px * 4;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    const auto inside = bgr(200, 170);
    EXPECT_GT(inside[2], 180);
    EXPECT_LT(inside[0], 80);
    const auto outside = bgr(600, 400);
    EXPECT_LT(outside[2], 80);

    // A touch at the middle of the picture presses at the middle of the strip. The X server
    // keeps the pointer where outputs show the screen, so an output shows the strip here too
    // (without one, the pointer stops at the main monitor's edge).
    ASSERT_TRUE(x.showMode(2080, 800));
    session->inputInjector().handleTouch(DisplayInputInjector::Phase::down, 0.5, 0.5);
    Window root = 0, child = 0;
    int px = 0, py = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // The injector's own connection may not have been read yet: wait (bounded) for the press.
    auto pointerUntil = [&](bool pressed) {
        for (int i = 0; i < 1000; ++i) {
            XQueryPointer(red.display, DefaultRootWindow(red.display), &root, &child, &px, &py, &wx, &wy, &mask);
            if (bool(mask & Button1Mask) == pressed) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    EXPECT_TRUE(pointerUntil(true));
    EXPECT_EQ(px, 1280 + 400);
    EXPECT_EQ(py, 300);
    session->stop();  // lets the button go
    EXPECT_TRUE(pointerUntil(false));

    ASSERT_TRUE(x.showMode(1280, 800));
    session.reset();
    built.reset();
    Display* fresh = XOpenDisplay(x.display().c_str());  // Xlib keeps the size it was told at connection
    ASSERT_TRUE(fresh);
    EXPECT_EQ(DisplayWidth(fresh, 0), 1280);
    XCloseDisplay(fresh);
    XCloseDisplay(red.display);
    XCloseDisplay(blue.display);
}

// The server's reports drive the capture: a tick with nothing drawn on the streamed area and
// the cursor still grabs nothing, drawing or a cursor move there gives a frame, drawing
// elsewhere does not, and the monitor's place is read again only when the screen changes.
TEST(RemoteDisplaySessionX11Test, DamageAndScreenChangesDecideWhatIsGrabbed) {
    if (!testing::PrivateXvfb::installed()) GTEST_SKIP() << "no Xvfb";
    testing::PrivateXvfb x(4096, 1600);
    ASSERT_TRUE(x.running());
    if (!x.useSmallerScreen(1280, 800)) GTEST_SKIP() << "no xrandr";
    auto queue = std::make_shared<testing::ManualMainQueue>();
    auto sink = std::make_shared<RecordingSink>();
    ScreenRect streamed{0, 0, 640, 400};
    int reads = 0;
    RemoteDisplaySession::Parts parts;
    parts.deviceId = "tab";
    parts.queue = queue;
    parts.bounds = [&] {
        ++reads;
        return std::optional<ScreenRect>(streamed);
    };
    parts.streamSize = [](const ScreenRect& r) { return ScreenGrabber::Size{r.width, r.height}; };
    parts.grabber = ScreenGrabber::createX11(x.display());
    parts.cursor = CursorSource::createX11(x.display());
    ASSERT_TRUE(parts.grabber && parts.cursor);
    parts.injector = std::make_shared<testing::RecordingInputInjector>();
    parts.sink = sink;
    parts.encoder.acceleration = DisplayEncoder::Acceleration::softwareOnly;
    parts.fps = 30;
    parts.captureThread = false;
    std::string failure;
    auto session = RemoteDisplaySession::create(std::move(parts), failure);
    ASSERT_TRUE(session) << failure;
    reads = 0;
    std::string error;
    auto tick = [&] {
        EXPECT_TRUE(session->captureTick(error)) << error;
        return std::make_pair(session->capturedFrames(), sink->units.size());
    };

    EXPECT_EQ(tick(), std::make_pair(std::uint64_t{1}, std::size_t{1}));
    EXPECT_EQ(tick(), std::make_pair(std::uint64_t{1}, std::size_t{1}));  // idle: nothing grabbed
    EXPECT_FALSE(session->comparesPictures());
    session->requestKeyframe();
    EXPECT_EQ(tick(), std::make_pair(std::uint64_t{2}, std::size_t{2}));
    EXPECT_TRUE(sink->units.back().second);

    auto outside = colouredWindow(x.display(), 900, 500, 100, 100, 0x00FF00);
    ASSERT_TRUE(outside.display);
    EXPECT_EQ(tick(), std::make_pair(std::uint64_t{2}, std::size_t{2}));
    auto inside = colouredWindow(x.display(), 100, 100, 100, 100, 0xFF0000);
    ASSERT_TRUE(inside.display);
    EXPECT_EQ(tick(), std::make_pair(std::uint64_t{3}, std::size_t{3}));
    EXPECT_FALSE(sink->units.back().second);
    EXPECT_EQ(tick(), std::make_pair(std::uint64_t{3}, std::size_t{3}));

    XWarpPointer(inside.display, None, DefaultRootWindow(inside.display), 0, 0, 0, 0, 300, 300);
    XSync(inside.display, False);
    EXPECT_EQ(tick(), std::make_pair(std::uint64_t{4}, std::size_t{4}));
    EXPECT_EQ(tick(), std::make_pair(std::uint64_t{4}, std::size_t{4}));
    EXPECT_EQ(reads, 1);
    // Monitors come and go without events: their places are read once a second all the same.
    for (int i = 0; i < 30; ++i) tick();
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(session->capturedFrames(), 4u);

    // The screen shrinks and the streamed area with it: the change is reported, the place read
    // again, and the stream starts over at the new size. (The report may trail xrandr by a
    // moment: bounded wait.)
    queue->advance(RemoteDisplaySession::startupSizeGuard + 1s);
    streamed = ScreenRect{0, 0, 480, 360};
    ASSERT_TRUE(x.useSmallerScreen(1024, 768));
    for (int i = 0; i < 1000 && reads == 2; ++i) {
        tick();
        if (reads == 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(reads, 3);
    ASSERT_TRUE(sink->units.back().second);
    auto decoder = DisplayStreamDecoder::create(false);
    decoder->decodeNow(sink->units.back().first, true);
    auto picture = decoder->mailbox()->take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 480);
    EXPECT_EQ(picture->height, 360);

    session->stop();
    XCloseDisplay(outside.display);
    XCloseDisplay(inside.display);
}

// A monitor strip deleted behind the session's back (no RandR event tells) is noticed within
// a second's ticks: the capture fails with the reason.
TEST(RemoteDisplaySessionX11Test, ADeletedMonitorStripFailsTheCapture) {
    if (!testing::PrivateXvfb::installed()) GTEST_SKIP() << "no Xvfb";
    testing::PrivateXvfb x(4096, 1600);
    ASSERT_TRUE(x.running());
    if (!x.useSmallerScreen(1280, 800)) GTEST_SKIP() << "no xrandr";
    auto env = environmentOn(x);
    env.makeSink = [](const RemoteDisplayOffer&) { return std::make_shared<RecordingSink>(); };
    RemoteDisplaySessionFactory factory(env);
    auto offer = phoneOffer(640, 480);
    std::string failure;
    auto session = std::static_pointer_cast<RemoteDisplaySession>(factory.build("phone", offer, false, failure));
    ASSERT_TRUE(session) << failure;
    std::string error;
    ASSERT_TRUE(session->captureTick(error)) << error;
    ASSERT_TRUE(session->captureTick(error)) << error;
    EXPECT_EQ(session->idleTicks(), 1u);

    Display* other = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(other);
    XRRDeleteMonitor(other, DefaultRootWindow(other), XInternAtom(other, "Orbilane \u2014 Phone", False));
    XSync(other, False);
    bool failed = false;
    for (int i = 0; i < offer.fps && !failed; ++i) failed = !session->captureTick(error);
    EXPECT_TRUE(failed);
    EXPECT_EQ(error, "the monitor was removed");
    XCloseDisplay(other);
    session->stop();
}

// The first frame of "ODSU" bytes, decoded; nothing when there is none.
std::optional<DecodedPicture> firstStreamFrame(const std::vector<std::uint8_t>& bytes) {
    std::size_t offset = 0;
    std::optional<AccessUnit> unit;
    StreamFrameReader::run(
        [&](std::uint8_t* buffer, std::size_t size) -> std::ptrdiff_t {
            const std::size_t n = std::min(size, bytes.size() - offset);
            std::memcpy(buffer, bytes.data() + offset, n);
            offset += n;
            return static_cast<std::ptrdiff_t>(n);
        },
        [&](AccessUnit&& frame, bool) {
            unit = std::move(frame);
            return false;
        });
    if (!unit) return std::nullopt;
    auto decoder = DisplayStreamDecoder::create(false);
    decoder->decodeNow(*unit, true);
    return decoder->mailbox()->take();
}

// Both stream-frame transports carry the monitor strip: USB to a simulated phone, the relay
// through a channel the test reads.
TEST(RemoteDisplaySessionX11Test, TheUsbAndRelayPathsCarryPicturesThatDecode) {
    if (!testing::PrivateXvfb::installed()) GTEST_SKIP() << "no Xvfb";
    testing::PrivateXvfb x(4096, 1600);
    ASSERT_TRUE(x.running());
    if (!x.useSmallerScreen(1280, 800)) GTEST_SKIP() << "no xrandr";
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    auto env = environmentOn(x);
    env.relaySink = [fd = channel[1]](const std::string& token) {
        RelayDisplayStreamer::Options options;
        options.openChannel = [fd](const std::string&) -> RelayResult<int> { return fd; };
        return RelayDisplayStreamer::create(token, options);
    };
    RemoteDisplaySessionFactory factory(env);
    auto offer = phoneOffer(640, 480);

    // USB: the accessory link of a simulated phone.
    auto bus = std::make_shared<testing::SimulatedUsbBus>();
    auto phone = bus->addPhone();
    phone->accessoryMode = true;
    offer.accessoryHost = std::make_shared<UsbAccessoryHost>(bus, [](auto) {});
    ASSERT_FALSE(offer.accessoryHost->connect());
    offer.transport = RemoteDisplayOffer::UsbAccessory{};
    std::string failure;
    auto usb = std::static_pointer_cast<RemoteDisplaySession>(factory.build("phone", offer, false, failure));
    ASSERT_TRUE(usb) << failure;
    std::string error;
    ASSERT_TRUE(usb->captureTick(error)) << error;
    std::vector<std::uint8_t> received;
    for (int i = 0; i < 2000 && received.empty(); ++i) {
        {
            std::lock_guard lock(phone->mutex);
            received = phone->received;
        }
        if (received.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto overUsb = firstStreamFrame(received);
    ASSERT_TRUE(overUsb);
    EXPECT_EQ(overUsb->width, 640);
    EXPECT_EQ(overUsb->height, 480);
    usb->stop();
    usb.reset();

    // Without its accessory link a USB offer builds nothing.
    offer.accessoryHost.reset();
    EXPECT_FALSE(factory.build("phone", offer, false, failure));

    // The relay.
    offer.transport = RemoteDisplayOffer::Relay{"T0KEN"};
    auto relay = std::static_pointer_cast<RemoteDisplaySession>(factory.build("phone", offer, false, failure));
    ASSERT_TRUE(relay) << failure;
    ASSERT_TRUE(relay->captureTick(error)) << error;
    relay->stop();  // what was handed over is written, then the channel closes
    std::vector<std::uint8_t> relayed;
    std::uint8_t buffer[65536];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) relayed.insert(relayed.end(), buffer, buffer + n);
    ::close(channel[0]);
    auto overRelay = firstStreamFrame(relayed);
    ASSERT_TRUE(overRelay);
    EXPECT_EQ(overRelay->width, 640);
}

}  // namespace
}  // namespace orbilane
