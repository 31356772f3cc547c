// The capture notice drawn on the test X server and saved as build/screenshots/capture-hud.png.

#include "ScreenshotSupport.h"
#include "UI/CaptureHudWindow.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

TEST(CaptureHudScreenshotTest, IsDrawnAtItsSizeNearTheTopAndTakesNoInput) {
    if (!testing::screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
    CaptureHudPanel panel(QStringLiteral("Pixel 8 Pro"));
    panel.placeOnPrimaryScreen();
    EXPECT_TRUE(panel.windowFlags() & Qt::WindowTransparentForInput);
    EXPECT_TRUE(panel.windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_EQ(panel.y(), CaptureHudPanel::topMargin);

    const QImage image = testing::grabFromServer(panel);
    ASSERT_FALSE(image.isNull()) << "the window was never drawn";
    const auto path = testing::saveScreenshot(image, "capture-hud");
    std::printf("screenshot: %s\n", path.c_str());
    EXPECT_EQ(image.size(), QSize(CaptureHudPanel::width, CaptureHudPanel::height) * panel.devicePixelRatio());
    EXPECT_GT(testing::detailShare(image), 0.03) << path;
    EXPECT_FALSE(panel.isActiveWindow());
    panel.close();
    testing::processQtEvents();
}

}  // namespace
}  // namespace orbilane
