// The remote desktop viewer drawn on the test X server, one screenshot per state: connecting,
// playing a stream from our encoder, captured (with its hint and the device's cursor), and a
// phone in touch mode. Saved as build/screenshots/remote-desktop-*.png.

#include "../RemoteDesktopTestSupport.h"
#include "ManualMainQueue.h"
#include "ScreenshotSupport.h"
#include "UI/QtMainQueue.h"
#include "UI/RemoteDesktop/RemoteDesktopView.h"
#include "UI/RemoteDesktop/RemoteDesktopViewerSession.h"
#include "UiTestSupport.h"

#include <QLabel>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace orbilane {
namespace {

class RemoteDesktopScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
    }
    void TearDown() override {
        if (session) session->stop();
        session.reset();
        testing::processQtEvents();
    }
    // The programs' own queue, on a clock that never moves: no hint hides while we look.
    std::shared_ptr<QtMainQueue> main =
        std::make_shared<QtMainQueue>([] { return MainQueue::Clock::time_point(std::chrono::hours(1000)); });
    testing::ScopedMainQueue scope{main};
    std::shared_ptr<RemoteDesktopViewerSession> session;

    void open(bool touch, int width, int height) {
        RemoteDesktopViewerSession::Options options;
        options.queue = main;
        options.receiver.bindAddress = "127.0.0.1";
        session = RemoteDesktopViewerSession::create("dev", touch ? "Pixel 8" : "Studio Laptop", "h264", options);
        ASSERT_TRUE(session);
        session->setTouchMode(touch);
        session->openWindow(width, height);
        ASSERT_TRUE(testing::spinUntil([&] { return session->window() && session->window()->isVisible(); }));
    }
    // Streams our test pattern to the viewer until a picture of that size is shown.
    void play(int width, int height) {
        auto streamer = testing::streamTestPattern(session->boundPort(), width, height, 4);
        ASSERT_TRUE(streamer);
        ASSERT_TRUE(testing::spinUntil([&] {
            return session->view() && session->view()->shownSequence() > 0 && session->window()->size() == QSize(width, height);
        }));
        streamer->stop();
    }
    QImage shoot(const std::string& name) {
        const QImage image = testing::grabFromServer(*session->window());
        EXPECT_FALSE(image.isNull()) << "the window was never drawn";
        const auto path = testing::saveScreenshot(image, "remote-desktop-" + name);
        std::printf("screenshot: %s\n", path.c_str());
        return image;
    }
    QString visibleLabel() const {
        auto* label = session->statusLabel();
        return label && label->isVisible() ? label->text() : QString();
    }
};

TEST_F(RemoteDesktopScreenshotTest, Connecting) {
    // A computer's viewer asks for up to 1600 x 1000 and fits the screen while it waits.
    open(false, 1600, 1000);
    EXPECT_EQ(visibleLabel(), QString::fromUtf8("Connecting to Studio Laptop…"));
    const QRect area = session->window()->screen()->availableGeometry();
    EXPECT_LE(session->window()->width(), area.width());
    EXPECT_LE(session->window()->height(), area.height());
    const QImage image = shoot("connecting");
    EXPECT_EQ(image.size(), session->window()->size() * session->window()->devicePixelRatio());
    // Black but for the label, whose text is drawn.
    EXPECT_LT(testing::detailShare(image), 0.2);
    const qreal ratio = session->window()->devicePixelRatio();
    const QRect label = session->statusLabel()->geometry();
    const QImage text = image.copy(QRect(label.topLeft() * ratio, label.size() * ratio));
    EXPECT_GT(testing::detailShare(text), 0.05);
}

TEST_F(RemoteDesktopScreenshotTest, Playing) {
    open(false, 800, 500);
    play(640, 400);
    EXPECT_EQ(visibleLabel(), QString());
    const QImage image = shoot("playing");
    EXPECT_GT(testing::detailShare(image), 0.3);
}

TEST_F(RemoteDesktopScreenshotTest, CapturedHint) {
    open(false, 800, 500);
    play(640, 400);
    QTest::mouseClick(session->view(), Qt::LeftButton, {}, QPoint(320, 200));
    EXPECT_TRUE(session->view()->captured());
    EXPECT_TRUE(session->view()->cursorLayerShown());
    EXPECT_EQ(visibleLabel(), QString::fromUtf8("Controlling — Alt+Esc to release"));
    const QImage image = shoot("captured");
    EXPECT_GT(testing::detailShare(image), 0.3);
    session->view()->setCaptured(false);
}

TEST_F(RemoteDesktopScreenshotTest, TouchMode) {
    open(true, 420, 210);
    EXPECT_EQ(visibleLabel(), QString());
    play(360, 640);
    EXPECT_TRUE(session->view()->captured());
    EXPECT_FALSE(session->view()->cursorLayerShown());
    const QImage image = shoot("touch");
    EXPECT_GT(testing::detailShare(image), 0.3);
}

}  // namespace
}  // namespace orbilane
