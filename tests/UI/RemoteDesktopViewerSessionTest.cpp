// The viewer session on the offscreen platform and the virtual clock: codec choice, window
// clamps and fitting to the video, the status label and capture hints, the device's cursor,
// the relay path's end, stop, and a real stream from our encoder reaching the view.

#include "UI/RemoteDesktop/RemoteDesktopViewerSession.h"

#include "ManualMainQueue.h"
#include "RemoteDesktopTestSupport.h"
#include "RemoteDisplay/DisplayStreamDecoder.h"
#include "UI/RemoteDesktop/RemoteDesktopView.h"
#include "UiTestSupport.h"

#include <QBuffer>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

class RemoteDesktopViewerSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::ManualMainQueue> main = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scope{main};
    std::optional<QRect> screen = QRect(0, 0, 1440, 900);
    std::vector<std::string> closed;
    std::vector<std::string> relayEnds;
    std::vector<std::shared_ptr<RemoteDesktopViewerSession>> sessions;

    RemoteDesktopViewerSession::Options options() {
        RemoteDesktopViewerSession::Options o;
        o.queue = main;
        o.receiver.bindAddress = "127.0.0.1";
        o.availableGeometry = [this] { return screen; };
        return o;
    }
    std::shared_ptr<RemoteDesktopViewerSession> make(const std::string& codec = "h264",
                                                     RemoteDesktopViewerSession::Options o = {}) {
        if (!o.queue) o = options();
        auto session = RemoteDesktopViewerSession::create("dev1", "Pixel <b>8</b>", codec, std::move(o));
        if (!session) return nullptr;
        session->onClosed = [this](const std::string& id) { closed.push_back(id); };
        session->onRelayEnded = [this](const std::string& id, const std::string& reason) {
            relayEnds.push_back(id + ": " + reason);
        };
        sessions.push_back(session);
        return session;
    }
    void TearDown() override {
        for (auto& s : sessions) s->stop();
        sessions.clear();
        main->runPending();
        testing::processQtEvents();
    }
    static QString label(RemoteDesktopViewerSession& s) {
        return s.statusLabel() && s.statusLabel()->isVisible() ? s.statusLabel()->text() : QString();
    }
};

TEST_F(RemoteDesktopViewerSessionTest, CodecIsH264OnlyForThatTextInAnyCase) {
    for (auto [codec, hevc] : std::vector<std::pair<std::string, bool>>{
             {"h264", false}, {"H264", false}, {"hevc", true}, {"", true}, {"h265", true}, {"avc", true}}) {
        auto session = make(codec);
        ASSERT_TRUE(session) << codec;
        EXPECT_EQ(session->hevc(), hevc) << codec;
        EXPECT_NE(session->boundPort(), 0);
    }
}

TEST_F(RemoteDesktopViewerSessionTest, WindowIsClampedTitledAndShowsTheConnectingTextLiterally) {
    screen = QRect(0, 0, 3000, 2000);
    auto session = make();
    session->openWindow(100, 5000);
    main->runPending();
    auto* window = session->window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->size(), QSize(420, 1600));
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8("Pixel <b>8</b> — Remote Desktop"));
    EXPECT_EQ(label(*session), QString::fromUtf8("Connecting to Pixel <b>8</b>…"));
    EXPECT_EQ(session->statusLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(session->statusLabel()->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The label sits centred, 40 px above the bottom.
    const QRect box = session->statusLabel()->geometry();
    EXPECT_EQ(box.bottom() + 1, window->height() - 40);
    EXPECT_LE(std::abs(box.center().x() - window->width() / 2), 1);

    auto wide = make();
    wide->openWindow(3000, 100);
    EXPECT_EQ(wide->window()->size(), QSize(2560, 210));

    // On a smaller screen the window fits in nine tenths of its free area, as the video's does.
    screen = QRect(0, 0, 1440, 900);
    for (auto [asked, shown] : std::vector<std::pair<QSize, QSize>>{
             {{100, 5000}, {420, 810}}, {{3000, 100}, {1296, 210}}, {{1600, 1000}, {1296, 810}}, {{800, 500}, {800, 500}}}) {
        auto fitted = make();
        fitted->openWindow(asked.width(), asked.height());
        EXPECT_EQ(fitted->window()->size(), shown) << asked.width() << "x" << asked.height();
    }
}

TEST_F(RemoteDesktopViewerSessionTest, ResizeToContentFitsTheScreenKeepsTheCentreAndHidesTheLabel) {
    auto session = make();
    session->openWindow(800, 500);
    main->runPending();
    session->window()->move(300, 200);
    const QPoint centre = session->window()->frameGeometry().center();
    session->resizeToContent(1920, 1080);
    EXPECT_EQ(session->window()->size(), QSize(1296, 729));
    EXPECT_EQ(label(*session), QString());
    EXPECT_LE((session->window()->frameGeometry().center() - centre).manhattanLength(), 2);
    session->resizeToContent(640, 360);
    EXPECT_EQ(session->window()->size(), QSize(640, 360));
    // Near the screen's corner the window is kept inside, against its right and bottom edges.
    session->window()->move(1300, 800);
    session->resizeToContent(1000, 600);
    const QRect frame = session->window()->frameGeometry();
    EXPECT_EQ(frame.right(), 1439);
    EXPECT_EQ(frame.bottom(), 899);
    EXPECT_EQ(session->window()->size(), QSize(1000, 600));
    // No screen at all: up to 2304 × 1440.
    screen.reset();
    session->resizeToContent(4608, 1440);
    EXPECT_EQ(session->window()->size(), QSize(2304, 720));
}

TEST_F(RemoteDesktopViewerSessionTest, CaptureHintsHideByGeneration) {
    auto session = make();
    session->openWindow(800, 500);
    main->runPending();
    auto* view = session->view();
    view->setVideoSize(QSize(800, 500));
    QTest::mouseClick(view, Qt::LeftButton, {}, {400, 250});
    EXPECT_EQ(label(*session), QString::fromUtf8("Controlling — Alt+Esc to release"));
    main->advance(2400ms);
    EXPECT_FALSE(label(*session).isEmpty());
    main->advance(200ms);
    EXPECT_EQ(label(*session), QString());

    // Captured and released within 2.5 s: the release text stays.
    QTest::mouseClick(view, Qt::LeftButton, {}, {400, 250});  // sends down/up; already captured
    QKeyEvent release(QEvent::KeyPress, Qt::Key_Escape, Qt::AltModifier);
    QCoreApplication::sendEvent(view, &release);
    QTest::mouseClick(view, Qt::LeftButton, {}, {400, 250});
    QCoreApplication::sendEvent(view, &release);
    EXPECT_EQ(label(*session), QString::fromUtf8("Click to control  ·  Alt+Esc releases"));
    main->advance(5s);
    EXPECT_EQ(label(*session), QString::fromUtf8("Click to control  ·  Alt+Esc releases"));

    // A status shown after a capture outlives the capture hint's hide.
    QTest::mouseClick(view, Qt::LeftButton, {}, {400, 250});
    session->showStatus("No video arrived from Pixel");
    main->advance(3s);
    EXPECT_EQ(label(*session), QString("No video arrived from Pixel"));

    // Losing the focus while captured releases and says how to take it again.
    ASSERT_TRUE(view->captured());
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(session->window(), &deactivate);
    EXPECT_FALSE(view->captured());
    EXPECT_EQ(label(*session), QString::fromUtf8("Click to control  ·  Alt+Esc releases"));
}

TEST_F(RemoteDesktopViewerSessionTest, TouchModeHidesHintsButNotStatus) {
    auto session = make();
    session->setTouchMode(true);
    session->openWindow(420, 210);
    main->runPending();
    EXPECT_EQ(label(*session), QString());
    EXPECT_TRUE(session->view()->captured());
    session->windowDeactivated();
    EXPECT_TRUE(session->view()->captured());
    EXPECT_EQ(label(*session), QString());
    session->showStatus("The video could not be decoded");
    main->runPending();
    EXPECT_EQ(label(*session), QString("The video could not be decoded"));
}

TEST_F(RemoteDesktopViewerSessionTest, CursorImagesWithinBoundsReachTheView) {
    auto session = make();
    session->openWindow(800, 450);
    main->runPending();
    auto* view = session->view();
    view->setVideoSize(QSize(800, 450));
    QTest::mouseClick(view, Qt::LeftButton, {}, {400, 225});
    auto png = [](int w, int h) {
        QImage image(w, h, QImage::Format_ARGB32);
        image.fill(Qt::green);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    session->applyRemoteCursor(png(20, 30), 5, 6, true);
    main->runPending();
    QTest::mouseMove(view, {100, 100});
    QMouseEvent move(QEvent::MouseMove, QPointF(100, 100), view->mapToGlobal(QPointF(100, 100)), Qt::NoButton,
                     Qt::NoButton, {});
    QCoreApplication::sendEvent(view, &move);
    EXPECT_EQ(view->cursorLayerRect(), QRectF(95, 94, 20, 30));
    // Too large, broken, or not finite: no image (the last good one stays), visibility applies.
    session->applyRemoteCursor(png(300, 10), 1, 1, true);
    session->applyRemoteCursor(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 1, 2, 3}, 1, 1, true);
    session->applyRemoteCursor(png(20, 30), std::nan(""), INFINITY, false);
    main->runPending();
    EXPECT_FALSE(view->cursorLayerShown());
    QCoreApplication::sendEvent(view, &move);
    EXPECT_EQ(view->cursorLayerRect(), QRectF(100, 100, 20, 30));
}

TEST_F(RemoteDesktopViewerSessionTest, RelayEndIsReportedUntilStopAndStopClosesTheWindowOnce) {
    auto o = options();
    o.openRelayChannel = [](const std::string&) -> RelayResult<int> {
        return unexpected(RelayControlError{RelayControlError::Code::relayError, "refused"});
    };
    auto session = make("h264", o);
    session->openWindow(800, 500);
    session->useRelayChannel("ABC");
    EXPECT_EQ(session->relayChannelToken(), std::optional<std::string>("ABC"));
    ASSERT_TRUE(main->runUntil([&] { return !relayEnds.empty(); }));
    EXPECT_EQ(relayEnds, std::vector<std::string>{"dev1: the relay video channel could not be opened"});

    session->stop();
    main->runPending();
    testing::processQtEvents();
    EXPECT_EQ(session->window(), nullptr);
    EXPECT_EQ(closed, std::vector<std::string>{"dev1"});
    session->stop();
    EXPECT_EQ(closed.size(), 1u);
}

TEST_F(RemoteDesktopViewerSessionTest, StreamFromOurEncoderIsShownAndSizesTheWindow) {
    auto session = make("h264");
    session->openWindow(420, 210);
    main->runPending();
    auto streamer = testing::streamTestPattern(session->boundPort(), 320, 240, 4);
    ASSERT_TRUE(streamer);
    ASSERT_TRUE(main->runUntil([&] { return session->view() && session->view()->shownSequence() > 0; }));
    ASSERT_TRUE(main->runUntil([&] { return session->window()->size() == QSize(320, 240); }));
    EXPECT_EQ(session->view()->videoSize(), QSize(320, 240));
    EXPECT_GT(session->framesCompleted(), 0);
    EXPECT_GT(session->packetsReceived(), 0);
    streamer->stop();
}

}  // namespace
}  // namespace orbilane
