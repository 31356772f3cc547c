// Capture on a private Xvfb: XTest input stands in for the user's devices. While captured it
// reaches the handler and not the focused window, and no other client can grab; afterwards
// grabs work again and the pointer is back where it was. With another client's grab held, the
// capture only watches.

#include "Platform/X11InputCapture.h"

#include "EnvOverride.h"
#include "ManualMainQueue.h"
#include "PrivateXvfb.h"
#include "XEventReader.h"
#include "XTestDevice.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orbilane {
namespace {

using Kind = CapturedEvent::Kind;
using Source = CapturedEvent::Source;

struct X11InputCaptureTest : ::testing::Test {
    testing::EnvOverride noWayland{"WAYLAND_DISPLAY", nullptr};
    testing::EnvOverride x11Session{"XDG_SESSION_TYPE", "x11"};
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::PrivateXvfb xvfb;
    std::unique_ptr<testing::XEventReader> reader;
    std::unique_ptr<testing::XTestDevice> device;
    std::unique_ptr<X11InputCapture> capture;
    std::vector<CapturedEvent> events;

    void SetUp() override {
        if (!xvfb.running()) GTEST_SKIP() << "no Xvfb";
        reader = std::make_unique<testing::XEventReader>(xvfb.display());
        ASSERT_TRUE(reader->ready());
        device = std::make_unique<testing::XTestDevice>(xvfb.display());
        ASSERT_TRUE(device->ready());
        capture = std::make_unique<X11InputCapture>(xvfb.display(), queue);
        ASSERT_TRUE(capture->isAvailable());
    }
    InputCapture::Start start() {
        return capture->start([this](const CapturedEvent& event) { events.push_back(event); });
    }
    ::testing::AssertionResult seen(const std::function<bool(const CapturedEvent&)>& match) {
        if (queue->runUntil([&] { return std::any_of(events.begin(), events.end(), match); })) {
            return ::testing::AssertionSuccess();
        }
        auto failure = ::testing::AssertionFailure() << "events:";
        for (const auto& e : events) {
            failure << " [" << int(e.kind) << (e.source == Source::grab ? " grab" : " raw") << " keysym=" << e.keysym
                    << " text=" << e.text << " button=" << e.button << " d=" << e.dx << "," << e.dy << "]";
        }
        return failure;
    }
};

TEST_F(X11InputCaptureTest, GrabsSwallowInputUntilStoppedAndPutThePointerBack) {
    reader->warpPointer(200, 150);
    ASSERT_EQ(start(), InputCapture::Start::grabbed);
    EXPECT_FALSE(reader->canGrabPointer());
    EXPECT_EQ(reader->pointer(), std::make_pair(640, 400)) << "held at the centre";

    device->key('a');
    EXPECT_TRUE(seen([](const CapturedEvent& e) {
        return e.kind == Kind::keyDown && e.source == Source::grab && e.keysym == 'a' && e.text == "a";
    }));
    EXPECT_TRUE(seen([](const CapturedEvent& e) { return e.kind == Kind::keyDown && e.source == Source::raw; }));
    device->keyDown(0xffe1, true);  // Shift_L
    device->key('b');
    device->keyDown(0xffe1, false);
    EXPECT_TRUE(seen([](const CapturedEvent& e) {
        return e.kind == Kind::keyDown && e.source == Source::grab && e.text == "B" && e.modifiers.shift;
    }));
    EXPECT_TRUE(seen([](const CapturedEvent& e) {
        return e.kind == Kind::keyDown && e.source == Source::raw && e.text == "B" && e.modifiers.shift;
    }));
    device->move(5, -3);
    EXPECT_TRUE(seen([](const CapturedEvent& e) { return e.kind == Kind::motion && e.dx == 5 && e.dy == -3; }));
    device->button(1);
    EXPECT_TRUE(seen([](const CapturedEvent& e) {
        return e.kind == Kind::buttonUp && e.source == Source::grab && e.button == 1;
    }));
    device->button(4);
    EXPECT_TRUE(seen([](const CapturedEvent& e) {
        return e.kind == Kind::scroll && e.source == Source::grab && e.dy == X11InputCapture::wheelStep;
    }));

    capture->stop();
    EXPECT_TRUE(reader->canGrabPointer());
    EXPECT_EQ(reader->pointer(), std::make_pair(200, 150));
    // The window gets input again, and got none of the captured input.
    device->key('z');
    ASSERT_TRUE(reader->readUntilEndsWith({"key z"}));
    for (const auto& line : reader->lines) {
        EXPECT_TRUE(line == "key z" || line.rfind("motion", 0) == 0) << line;
    }
    const auto count = events.size();
    queue->runPending();
    EXPECT_EQ(events.size(), count) << "nothing after the stop";
}

TEST_F(X11InputCaptureTest, AnotherClientsGrabLeavesOnlyTheRawWatch) {
    ASSERT_TRUE(reader->grabPointer());
    ASSERT_EQ(start(), InputCapture::Start::watchingOnly);
    device->key('a');
    EXPECT_TRUE(seen([](const CapturedEvent& e) { return e.kind == Kind::keyDown && e.source == Source::raw; }));
    EXPECT_TRUE(reader->readUntilEndsWith({"key a"})) << "the raw watch swallows nothing";
    for (const auto& e : events) EXPECT_EQ(e.source, Source::raw);
    capture->stop();
    reader->ungrabPointer();
}

TEST(X11InputCaptureAvailabilityTest, RefusedOnWaylandAndWithoutADisplay) {
    testing::EnvOverride wayland{"XDG_SESSION_TYPE", "wayland"};
    testing::PrivateXvfb xvfb;
    if (!xvfb.running()) GTEST_SKIP() << "no Xvfb";
    EXPECT_FALSE(X11InputCapture(xvfb.display()).isAvailable());
    testing::EnvOverride session{"XDG_SESSION_TYPE", nullptr};
    auto queue = std::make_shared<testing::ManualMainQueue>();
    X11InputCapture nowhere(":999", queue);
    EXPECT_FALSE(nowhere.isAvailable());
    EXPECT_EQ(nowhere.start([](const CapturedEvent&) {}), InputCapture::Start::failed);
}

}  // namespace
}  // namespace orbilane
