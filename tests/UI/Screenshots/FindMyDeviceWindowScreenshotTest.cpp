// The ringing window drawn on the test X server in the light and the dark palette, read back
// and saved as build/screenshots/find-my-device-*.png for a person to look at.

#include "ScreenshotSupport.h"
#include "UI/FindMyDeviceWindow.h"
#include "UiTestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace orbilane {
namespace {

TEST(FindMyDeviceWindowScreenshotTest, IsDrawnLightAndDark) {
    if (!testing::screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
    const QPalette saved = QApplication::palette();
    struct Look {
        const char* name;
        QColor window;
        QColor text;
        bool dark;
    };
    for (const Look& look : {Look{"light", QColor(239, 239, 239), Qt::black, false},
                             Look{"dark", QColor(35, 35, 38), Qt::white, true}}) {
        QPalette palette = saved;
        palette.setColor(QPalette::Window, look.window);
        palette.setColor(QPalette::WindowText, look.text);
        QApplication::setPalette(palette);
        auto window = std::make_unique<FindMyDeviceWindow>(QStringLiteral("Pixel 8 Pro"));
        EXPECT_EQ(window->isDark(), look.dark);
        const auto flags = window->windowFlags();
        EXPECT_TRUE(flags & Qt::FramelessWindowHint);
        EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);

        const QImage image = testing::grabFromServer(*window);
        ASSERT_FALSE(image.isNull()) << "the window was never drawn";
        const auto path = testing::saveScreenshot(image, std::string("find-my-device-") + look.name);
        std::printf("screenshot: %s\n", path.c_str());
        EXPECT_EQ(image.size(), QSize(400, 220) * window->devicePixelRatio());
        // The picture, two lines of text and the button.
        EXPECT_GT(testing::detailShare(image), 0.02) << path;
        window->dismiss();
        window.reset();
        testing::processQtEvents();
    }
    QApplication::setPalette(saved);
}

}  // namespace
}  // namespace orbilane
