#include "Platform/ScreenGrabber.h"
#include "PrivateXvfb.h"

#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <thread>

namespace orbilane {
namespace {

using PainterConnection = std::unique_ptr<Display, int (*)(Display*)>;

// Paints the screen's four quadrants red, green, blue and white. The connection stays open:
// the server resets, painting the root black again, when its last client leaves.
PainterConnection paintQuadrants(const std::string& displayName, int width, int height) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) return PainterConnection(nullptr, XCloseDisplay);
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    const unsigned long colors[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for (int q = 0; q < 4; ++q) {
        XSetForeground(display, gc, colors[q]);
        XFillRectangle(display, root, gc, (q % 2) * width / 2, (q / 2) * height / 2, static_cast<unsigned>(width / 2),
                       static_cast<unsigned>(height / 2));
    }
    XSync(display, False);
    XFreeGC(display, gc);
    return PainterConnection(display, XCloseDisplay);
}

// Limited-range luma of red, green, blue and white.
constexpr int kQuadrantLuma[4] = {81, 145, 41, 235};

int grabbedLuma(const YuvImage& image, int x, int y) {
    return image.y()[y * image.width + x];
}

// A 320 × 240 screen in four colours and a grabber of it.
struct PaintedScreen {
    testing::PrivateXvfb xvfb{320, 240};
    PainterConnection painter{nullptr, XCloseDisplay};
    std::unique_ptr<ScreenGrabber> grabber;

    PaintedScreen() {
        if (!xvfb.running()) return;
        painter = paintQuadrants(xvfb.display(), 320, 240);
        grabber = ScreenGrabber::createX11(xvfb.display());
    }
};

TEST(X11ScreenGrabberTest, GrabsAndScalesRectangles) {
    PaintedScreen screen;
    if (!screen.xvfb.running()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(screen.painter && screen.grabber);
    auto& grabber = screen.grabber;
    const auto size = grabber->screenSize();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 320);
    EXPECT_EQ(size->height, 240);

    YuvImage whole;
    whole.resize(320, 240);
    ASSERT_TRUE(grabber->grab({0, 0, 320, 240}, whole));
    YuvImage half;
    half.resize(160, 120);
    ASSERT_TRUE(grabber->grab({0, 0, 320, 240}, half));
    for (int q = 0; q < 4; ++q) {
        SCOPED_TRACE(q);
        EXPECT_NEAR(grabbedLuma(whole, (q % 2) * 160 + 80, (q / 2) * 120 + 60), kQuadrantLuma[q], 3);
        EXPECT_NEAR(grabbedLuma(half, (q % 2) * 80 + 40, (q / 2) * 60 + 30), kQuadrantLuma[q], 3);
    }
    // The white quadrant alone, from its own corner.
    YuvImage corner;
    corner.resize(32, 32);
    ASSERT_TRUE(grabber->grab({200, 150, 64, 64}, corner));
    EXPECT_NEAR(grabbedLuma(corner, 16, 16), 235, 3);
    EXPECT_NEAR(corner.u()[8 * 16 + 8], 128, 3);
}

TEST(X11ScreenGrabberTest, RefusesAreasOffTheScreen) {
    PaintedScreen screen;
    if (!screen.xvfb.running()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(screen.grabber);
    auto& grabber = screen.grabber;
    YuvImage out;
    out.resize(64, 64);
    const auto before = out.data;
    EXPECT_FALSE(grabber->grab({300, 0, 64, 64}, out));
    EXPECT_FALSE(grabber->grab({-1, 0, 64, 64}, out));
    EXPECT_FALSE(grabber->grab({0, 0, 0, 64}, out));
    EXPECT_EQ(out.data, before);
}

TEST(X11ScreenGrabberTest, EachThreadGrabsOverItsOwnConnection) {
    PaintedScreen screen;
    if (!screen.xvfb.running()) GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(screen.painter && screen.grabber);
    auto& grabber = screen.grabber;
    std::vector<int> lumas(4, -1);
    std::vector<std::thread> threads;
    for (int q = 0; q < 4; ++q) {
        threads.emplace_back([&, q] {
            YuvImage out;
            out.resize(16, 16);
            for (int i = 0; i < 20; ++i) {
                if (!grabber->grab({(q % 2) * 160 + 40, (q / 2) * 120 + 40, 32, 32}, out)) return;
            }
            lumas[q] = grabbedLuma(out, 8, 8);
        });
    }
    for (auto& t : threads) t.join();
    for (int q = 0; q < 4; ++q) EXPECT_NEAR(lumas[q], kQuadrantLuma[q], 3) << q;
}

TEST(X11ScreenGrabberTest, NoDisplayGivesNoGrabber) {
    EXPECT_FALSE(ScreenGrabber::createX11(":4093"));
}

}  // namespace
}  // namespace orbilane
