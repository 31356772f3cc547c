// The ringing window and its port on Qt's offscreen platform: flags, texts, the ways of
// stopping, the palette switch, and the ringing sound's resource.

#include "UI/FindMyDeviceWindow.h"
#include "UI/QtRingWindow.h"
#include "UI/QtSoundPlayer.h"
#include "UiTestSupport.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSoundEffect>
#include <QTest>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

// Puts the application's palette back after a test changed it.
struct PaletteGuard {
    QPalette saved = QApplication::palette();
    ~PaletteGuard() { QApplication::setPalette(saved); }
};

QPalette paletteWithWindow(const QColor& window, const QColor& text) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    return palette;
}

TEST(FindMyDeviceWindowTest, AFramelessPanelAboveOtherWindowsNamingTheDeviceLiterally) {
    FindMyDeviceWindow window(QStringLiteral("<b>Pixel</b> & co"));
    const auto flags = window.windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(window.size(), QSize(400, 220));
    EXPECT_EQ(window.titleLabel()->text(), "Find My Device");
    EXPECT_EQ(window.subtitleLabel()->text(), "<b>Pixel</b> & co is looking for this device");
    EXPECT_EQ(window.subtitleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(window.stopButton()->text(), "Stop Ringing");
}

TEST(FindMyDeviceWindowTest, TheButtonAndEveryWayOfClosingAskToStopOnce) {
    enum class Way { button, close, escape };
    for (Way way : {Way::button, Way::close, Way::escape}) {
        int stops = 0;
        FindMyDeviceWindow window(QStringLiteral("Pixel"));
        window.setStopRequested([&] { ++stops; });
        window.show();
        switch (way) {
            case Way::button: QTest::mouseClick(window.stopButton(), Qt::LeftButton); break;
            case Way::close: window.close(); break;
            case Way::escape: QTest::keyClick(&window, Qt::Key_Escape); break;
        }
        window.close();
        EXPECT_EQ(stops, 1) << static_cast<int>(way);
    }
    // Dismissed by the program: no request.
    int stops = 0;
    FindMyDeviceWindow window(QStringLiteral("Pixel"));
    window.setStopRequested([&] { ++stops; });
    window.show();
    window.dismiss();
    EXPECT_EQ(stops, 0);
    EXPECT_FALSE(window.isVisible());
}

TEST(FindMyDeviceWindowTest, FollowsAPaletteSwitchBetweenLightAndDark) {
    PaletteGuard guard;
    QApplication::setPalette(paletteWithWindow(QColor(240, 240, 240), Qt::black));
    FindMyDeviceWindow window(QStringLiteral("Pixel"));
    window.show();
    EXPECT_FALSE(window.isDark());
    EXPECT_TRUE(window.titleLabel()->styleSheet().contains("black"));
    QApplication::setPalette(paletteWithWindow(QColor(30, 30, 30), Qt::white));
    testing::processQtEvents();
    EXPECT_TRUE(window.isDark());
    EXPECT_TRUE(window.titleLabel()->styleSheet().contains("white"));
    EXPECT_TRUE(window.stopButton()->styleSheet().contains("255, 255, 255"));
}

TEST(QtRingWindowTest, ANewWindowReplacesTheOldOneWithoutStoppingAndCloseDismisses) {
    QtRingWindow ring;
    int firstStops = 0, secondStops = 0;
    ring.show("Pixel", [&] { ++firstStops; });
    QPointer<FindMyDeviceWindow> first = ring.window();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    ring.show("Tablet", [&] { ++secondStops; });
    testing::processQtEvents();
    EXPECT_FALSE(first);  // closed and deleted
    ASSERT_TRUE(ring.window());
    EXPECT_EQ(ring.window()->subtitleLabel()->text(), "Tablet is looking for this device");
    ring.window()->close();  // the user closes it
    testing::processQtEvents();
    EXPECT_EQ(firstStops, 0);
    EXPECT_EQ(secondStops, 1);
    EXPECT_FALSE(ring.window());
    ring.close();
}

TEST(QtSoundPlayerTest, TheRingIsOurOwnWaveLoopedAtFullVolumeOrSilentWithoutOutput) {
    QFile wave(QStringLiteral(":/sounds/ring.wav"));
    ASSERT_TRUE(wave.open(QIODevice::ReadOnly));
    const QByteArray header = wave.read(12);
    EXPECT_TRUE(header.startsWith("RIFF"));
    EXPECT_EQ(header.mid(8, 4), "WAVE");

    QtSoundPlayer player;
    const bool playing = player.playLooping();
    if (playing) {
        ASSERT_TRUE(player.effect());
        EXPECT_EQ(player.effect()->loopCount(), QSoundEffect::Infinite);
        EXPECT_FLOAT_EQ(player.effect()->volume(), 1.0f);
        EXPECT_EQ(player.effect()->source(), QUrl(QtSoundPlayer::ringSound));
    } else {
        EXPECT_FALSE(player.effect());
    }
    player.stop();
}

}  // namespace
}  // namespace orbilane
