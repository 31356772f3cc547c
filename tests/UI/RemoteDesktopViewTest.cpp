// The viewer's picture and input on the offscreen platform, on the virtual clock: where the
// video sits, clicks in and outside it, capture and release, move coalescing, keys, wheel and
// touch mode, and the device's cursor drawn at the pointer by its hot spot.

#include "UI/RemoteDesktop/RemoteDesktopView.h"

#include "ManualMainQueue.h"
#include "UiTestSupport.h"

#include <QKeyEvent>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

struct ViewEvent {
    ViewEvent(std::string w, double px = 0, double py = 0, ViewerModifiers m = {})
        : what(std::move(w)), x(px), y(py), modifiers(m) {}
    std::string what;
    double x = 0, y = 0;
    ViewerModifiers modifiers;
    bool operator==(const ViewEvent& o) const {
        return what == o.what && std::abs(x - o.x) < 1e-6 && std::abs(y - o.y) < 1e-6 && modifiers == o.modifiers;
    }
};

std::ostream& operator<<(std::ostream& out, const ViewEvent& e) {
    return out << e.what << " (" << e.x << ", " << e.y << ") c" << e.modifiers.ctrl << " a" << e.modifiers.alt << " s"
               << e.modifiers.shift << " m" << e.modifiers.super;
}

class RemoteDesktopViewTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::ManualMainQueue> main = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scope{main};
    std::unique_ptr<RemoteDesktopView> view;
    std::vector<ViewEvent> events;
    std::vector<bool> captures;

    void SetUp() override {
        view = std::make_unique<RemoteDesktopView>(main);
        view->resize(1000, 1000);
        view->setVideoSize(QSize(1920, 1080));
        view->onPointer = [this](const std::string& phase, double x, double y) { events.push_back({phase, x, y}); };
        view->onScroll = [this](double dx, double dy) { events.push_back({"scroll", dx, dy}); };
        view->onText = [this](const std::string& text) { events.push_back({"text:" + text}); };
        view->onSpecialKey = [this](int code, ViewerModifiers m) {
            events.push_back({"special:" + std::to_string(code), 0, 0, m});
        };
        view->onModifiedKey = [this](const std::string& text, ViewerModifiers m) {
            events.push_back({"modified:" + text, 0, 0, m});
        };
        view->onCaptureChanged = [this](bool captured) { captures.push_back(captured); };
        view->show();
        testing::processQtEvents();
    }
    void TearDown() override {
        view.reset();
        testing::processQtEvents();
    }
    void click(QPoint at, Qt::MouseButton button = Qt::LeftButton) { QTest::mouseClick(view.get(), button, {}, at); }
    void move(QPoint at, Qt::MouseButtons buttons = Qt::NoButton) {
        QMouseEvent event(QEvent::MouseMove, QPointF(at), view->mapToGlobal(QPointF(at)), Qt::NoButton, buttons, {});
        QCoreApplication::sendEvent(view.get(), &event);
    }
    void key(int code, Qt::KeyboardModifiers modifiers = {}, const QString& text = {}, quint32 keysym = 0) {
        QKeyEvent event(QEvent::KeyPress, code, modifiers, 0, keysym, 0, text);
        QCoreApplication::sendEvent(view.get(), &event);
    }
};

TEST_F(RemoteDesktopViewTest, VideoRectFitsTheVideoAndNormalisesFromItsTopLeft) {
    struct Case {
        QSize video;
        QSize view;
        QRectF rect;
    };
    const std::vector<Case> cases = {
        {{1920, 1080}, {1000, 1000}, {0, 218.75, 1000, 562.5}},
        {{1080, 2400}, {1000, 1000}, {275, 0, 450, 1000}},
        {{800, 600}, {800, 600}, {0, 0, 800, 600}},
        {{0, 0}, {640, 480}, {0, 0, 640, 480}},  // size not known yet: the whole view
    };
    for (const auto& c : cases) {
        view->setVideoSize(c.video);
        view->resize(c.view);
        EXPECT_EQ(view->videoRect(), c.rect) << c.video.width() << "x" << c.video.height();
    }
    view->setVideoSize(QSize(1920, 1080));
    view->resize(1000, 1000);
    EXPECT_EQ(view->normalized(QPointF(500, 500)), QPointF(0.5, 0.5));
    EXPECT_EQ(view->normalized(QPointF(0, 218.75)), QPointF(0, 0));
    EXPECT_EQ(view->normalized(QPointF(1000, 781.25)), QPointF(1, 1));
    EXPECT_FALSE(view->normalized(QPointF(500, 100)));
    EXPECT_FALSE(view->normalized(QPointF(500, 900)));
}

TEST_F(RemoteDesktopViewTest, FirstClickCapturesAndItsReleaseSendsUpThenClicksSendDownAndUp) {
    click({500, 500});
    EXPECT_TRUE(view->captured());
    EXPECT_EQ(captures, std::vector<bool>{true});
    EXPECT_EQ(events, (std::vector<ViewEvent>{{"up", 0.5, 0.5}}));
    events.clear();
    click({250, 500});
    EXPECT_EQ(events, (std::vector<ViewEvent>{{"down", 0.25, 0.5}, {"up", 0.25, 0.5}}));
    events.clear();
    // The letterbox bars send nothing; a right click in the picture is one "rightClick".
    click({500, 100});
    click({500, 900});
    click({500, 500}, Qt::RightButton);
    EXPECT_EQ(events, (std::vector<ViewEvent>{{"rightClick", 0.5, 0.5}}));
    // The device's cursor is drawn while captured; Alt+Escape releases and sends no key.
    EXPECT_TRUE(view->cursorLayerShown());
    events.clear();
    key(Qt::Key_Escape, Qt::AltModifier);
    EXPECT_FALSE(view->captured());
    EXPECT_FALSE(view->cursorLayerShown());
    EXPECT_EQ(captures, (std::vector<bool>{true, false}));
    EXPECT_TRUE(events.empty());
    // Released: a move sends nothing.
    move({300, 500});
    EXPECT_TRUE(events.empty());
}

TEST_F(RemoteDesktopViewTest, TenMovesInOneIntervalSendTheFirstNowAndTheLastWhenItEnds) {
    view->setMoveInterval(1.0 / 90);
    click({500, 500});
    events.clear();
    for (int i = 0; i < 10; ++i) move({100 + 10 * i, 500});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NEAR(events[0].x, 0.1, 1e-6);
    main->advance(5ms);
    EXPECT_EQ(events.size(), 1u);
    main->advance(10ms);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].what, "move");
    EXPECT_NEAR(events[1].x, 0.19, 1e-6);
    main->advance(1s);
    EXPECT_EQ(events.size(), 2u);
    // A move after a quiet interval goes out at once.
    move({600, 500});
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(RemoteDesktopViewTest, KeysBecomeSpecialNumbersTextOrOneUnmodifiedCharacter) {
    click({500, 500});
    events.clear();
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        quint32 keysym;
        std::vector<ViewEvent> expected;
    };
    const ViewerModifiers none;
    const std::vector<Case> cases = {
        {Qt::Key_Tab, {}, "\t", 0, {{"special:2", 0, 0, none}}},
        {Qt::Key_Escape, {}, "\x1b", 0, {{"special:14", 0, 0, none}}},
        {Qt::Key_Backspace, {}, "\b", 0, {{"special:1", 0, 0, none}}},
        {Qt::Key_Return, {}, "\r", 0, {{"special:12", 0, 0, none}}},
        {Qt::Key_F12, {}, "", 0, {{"special:32", 0, 0, none}}},
        {Qt::Key_Left, Qt::ControlModifier | Qt::AltModifier, "", 0, {{"special:4", 0, 0, {true, true, false, false}}}},
        {Qt::Key_C, Qt::ControlModifier, "\x03", 0x63, {{"modified:c", 0, 0, {true, false, false, false}}}},
        {Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, "\x03", 0x43, {{"modified:c", 0, 0, {true, false, true, false}}}},
        {Qt::Key_C, Qt::MetaModifier, "c", 0, {{"modified:c", 0, 0, {false, false, false, true}}}},
        {Qt::Key_A, {}, "a", 0x61, {{"text:a", 0, 0, none}}},
        {0, {}, QString::fromUtf8("é"), 0xe9, {{"text:é", 0, 0, none}}},
        {Qt::Key_Enter, Qt::KeypadModifier, "\x03", 0, {}},  // keypad Enter
        {Qt::Key_Shift, Qt::ShiftModifier, "", 0, {}},
    };
    for (const auto& c : cases) {
        events.clear();
        key(c.key, c.modifiers, c.text, c.keysym);
        EXPECT_EQ(events, c.expected) << c.key << " " << c.text.toStdString();
    }
    // Not captured: keys are not sent.
    key(Qt::Key_Escape, Qt::AltModifier);
    events.clear();
    key(Qt::Key_A, {}, "a", 0x61);
    EXPECT_TRUE(events.empty());
}

TEST_F(RemoteDesktopViewTest, WheelSendsPixelsElseAngles) {
    click({500, 500});
    events.clear();
    QWheelEvent pixels(QPointF(500, 500), view->mapToGlobal(QPointF(500, 500)), QPoint(3, -7), QPoint(0, -120),
                       Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view.get(), &pixels);
    QWheelEvent angles(QPointF(500, 500), view->mapToGlobal(QPointF(500, 500)), QPoint(), QPoint(0, 120), Qt::NoButton,
                       {}, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view.get(), &angles);
    EXPECT_EQ(events, (std::vector<ViewEvent>{{"scroll", 3, -7}, {"scroll", 0, 120}}));
}

TEST_F(RemoteDesktopViewTest, TouchModeIsCapturedForGoodAndDragsAreCoalescedTouches) {
    view->setTouchMode(true);
    EXPECT_TRUE(view->captured());
    EXPECT_FALSE(view->cursorLayerShown());
    move({500, 500});
    EXPECT_TRUE(events.empty());
    QTest::mousePress(view.get(), Qt::LeftButton, {}, {500, 500});
    move({510, 500}, Qt::LeftButton);
    move({520, 500}, Qt::LeftButton);
    QTest::mouseRelease(view.get(), Qt::LeftButton, {}, {520, 500});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].what, "down");
    EXPECT_EQ(events[1], (ViewEvent{"move", 0.51, 0.5}));
    EXPECT_EQ(events[2].what, "up");
    // Alt+Escape does nothing and sends nothing; capture stays.
    key(Qt::Key_Escape, Qt::AltModifier);
    EXPECT_TRUE(view->captured());
    EXPECT_TRUE(captures.empty());
    EXPECT_FALSE(view->cursorLayerShown());
}

TEST_F(RemoteDesktopViewTest, RemoteCursorSitsOnThePointerByItsHotSpot) {
    view->resize(960, 540);  // half the video's size: the cursor is drawn at half size
    QImage cursor(32, 32, QImage::Format_ARGB32);
    cursor.fill(Qt::red);
    view->setRemoteCursor(cursor, QPointF(8, 4), true);
    EXPECT_FALSE(view->cursorLayerShown());  // not captured
    click({480, 270});
    EXPECT_TRUE(view->cursorLayerShown());
    EXPECT_EQ(view->cursorLayerRect(), QRectF(480 - 4, 270 - 2, 16, 16));
    // Hidden by the device; an empty image keeps the old one and still applies visibility.
    view->setRemoteCursor(QImage(), QPointF(0, 0), false);
    EXPECT_FALSE(view->cursorLayerShown());
    view->setRemoteCursor(std::nullopt, QPointF(0, 0), true);
    EXPECT_TRUE(view->cursorLayerShown());
    move({100, 100});
    EXPECT_EQ(view->cursorLayerRect(), QRectF(100 - 4, 100 - 2, 16, 16));
}

TEST_F(RemoteDesktopViewTest, SpecialKeyTableCoversTheProtocolNumbers) {
    const std::vector<std::pair<int, int>> table = {
        {Qt::Key_Backspace, 1}, {Qt::Key_Tab, 2},     {Qt::Key_Left, 4},   {Qt::Key_Up, 5},       {Qt::Key_Right, 6},
        {Qt::Key_Down, 7},      {Qt::Key_PageUp, 8},  {Qt::Key_PageDown, 9}, {Qt::Key_Home, 10}, {Qt::Key_End, 11},
        {Qt::Key_Return, 12},   {Qt::Key_Delete, 13}, {Qt::Key_Escape, 14}, {Qt::Key_F1, 21},    {Qt::Key_F6, 26},
        {Qt::Key_F12, 32}};
    for (const auto& [key, number] : table) EXPECT_EQ(RemoteDesktopView::specialKey(key), number) << key;
    EXPECT_FALSE(RemoteDesktopView::specialKey(Qt::Key_Enter));
    EXPECT_FALSE(RemoteDesktopView::specialKey(Qt::Key_F13));
    EXPECT_FALSE(RemoteDesktopView::specialKey(Qt::Key_A));
}

}  // namespace
}  // namespace orbilane
