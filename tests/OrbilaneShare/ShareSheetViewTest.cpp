#include "OrbilaneShare/ShareSheetView.h"

#include "UiTestSupport.h"
#include "fakes/ManualMainQueue.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <chrono>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using Status = DeviceTransferStatus;
using Entries = std::vector<std::map<std::string, std::string>>;

void hover(QWidget& widget, bool inside) {
    if (inside) {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(&widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(&widget, &leave);
    }
}

void pressKey(QWidget& widget, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &press);
}

class ShareSheetViewTest : public ::testing::Test {
protected:
    std::unique_ptr<DeviceBubble> bubble(Status status = Status::idle, const QString& name = QStringLiteral("Pixel")) {
        return std::make_unique<DeviceBubble>(name, QStringLiteral("phone"), status, queue_);
    }
    std::unique_ptr<ShareSheetView> sheet(const Entries& entries, ShareViewModel& model) {
        ShareSheetView::Callbacks callbacks;
        callbacks.onDeviceSelected = [this](std::ptrdiff_t index) { picks_.push_back(index); };
        callbacks.onDismiss = [this] { ++dismissals_; };
        return std::make_unique<ShareSheetView>(entries, model, queue_, std::move(callbacks));
    }
    static Entries devices(std::size_t count) {
        Entries entries;
        for (std::size_t i = 0; i < count; ++i) {
            entries.push_back({{"id", "d" + std::to_string(i)}, {"name", "Device " + std::to_string(i)}, {"type", "phone"}});
        }
        return entries;
    }

    std::shared_ptr<testing::ManualMainQueue> queue_ = std::make_shared<testing::ManualMainQueue>();
    std::vector<std::ptrdiff_t> picks_;
    int dismissals_ = 0;
};

TEST_F(ShareSheetViewTest, TheFlashHidesOnTheVirtualClockEvenAfterAnotherChange) {
    auto b = bubble();
    b->setStatus(Status::sent);
    EXPECT_TRUE(b->flashShown());
    EXPECT_FALSE(b->ringBreathing());
    // It fades in over 0.2 s.
    EXPECT_DOUBLE_EQ(b->flashOpacity(), 0.0);
    queue_->advance(100ms);
    EXPECT_NEAR(b->flashOpacity(), 0.5, 0.01);
    queue_->advance(1300ms);
    EXPECT_TRUE(b->flashShown());
    EXPECT_DOUBLE_EQ(b->flashOpacity(), 1.0);
    // A new result shows its flash, but the first hide still runs at 1.5 s.
    b->setStatus(Status::failed);
    EXPECT_TRUE(b->flashShown());
    queue_->advance(100ms);
    EXPECT_FALSE(b->flashShown());
    // ... and fades out over 0.5 s; the red flash's own hide finds it gone already.
    queue_->advance(250ms);
    EXPECT_NEAR(b->flashOpacity(), 0.5, 0.01);
    queue_->advance(2s);
    EXPECT_FALSE(b->flashShown());
    EXPECT_DOUBLE_EQ(b->flashOpacity(), 0.0);

    // A retry takes the red flash away at once and starts the pulse.
    b->setStatus(Status::failed);
    b->setStatus(Status::transferring);
    b->setStatus(Status::failed);
    EXPECT_TRUE(b->flashShown());
    b->setStatus(Status::transferring);
    EXPECT_FALSE(b->flashShown());
    EXPECT_DOUBLE_EQ(b->flashOpacity(), 0.0);
    EXPECT_TRUE(b->ringBreathing());
    EXPECT_DOUBLE_EQ(b->ringOpacity(), 1.0);
    queue_->advance(1s);
    EXPECT_NEAR(b->ringOpacity(), 0.3, 0.01);
    queue_->advance(1s);
    EXPECT_NEAR(b->ringOpacity(), 1.0, 0.01);
    b->setStatus(Status::sent);
    EXPECT_FALSE(b->ringBreathing());
    EXPECT_DOUBLE_EQ(b->ringOpacity(), 1.0);
    queue_->advance(3s);
    // Nothing keeps running once the pulse and the flash are over.
    EXPECT_EQ(queue_->timerCount(), 0u);
}

TEST_F(ShareSheetViewTest, TheStatusABubbleIsFirstShownWithRunsNoHandler) {
    auto transferring = bubble(Status::transferring);
    EXPECT_FALSE(transferring->ringBreathing());
    EXPECT_DOUBLE_EQ(transferring->ringOpacity(), 1.0);
    auto sent = bubble(Status::sent);
    EXPECT_FALSE(sent->flashShown());
    // Showing the same status again is no change either.
    sent->setStatus(Status::sent);
    EXPECT_FALSE(sent->flashShown());
    EXPECT_EQ(queue_->timerCount(), 0u);
}

TEST_F(ShareSheetViewTest, BubblesSayTheirStatusTintUnderThePointerAndTakeClicksOnlyWhenASendWouldGo) {
    struct Case {
        Status status;
        const char* tooltip;
        bool enabled;
        bool tinted;
    };
    const std::vector<Case> cases = {{Status::idle, "Pixel", true, true},
                                     {Status::transferring, "Pixel \u2014 Sending\u2026", false, false},
                                     {Status::sent, "Pixel \u2014 Sent", false, false},
                                     {Status::failed, "Pixel \u2014 Failed", true, true}};
    for (const auto& c : cases) {
        auto b = bubble();
        b->setStatus(c.status);
        // The status shows under the name too, not only in the tooltip.
        const std::string said(c.tooltip);
        const auto dash = said.find(" \u2014 ");
        EXPECT_EQ(b->statusText().toStdString(), dash == std::string::npos ? "" : said.substr(dash + 5)) << c.tooltip;
        int clicks = 0;
        QObject::connect(b.get(), &QAbstractButton::clicked, [&] { ++clicks; });
        QTextDocument tip;
        tip.setHtml(b->toolTip());
        EXPECT_EQ(tip.toPlainText().toStdString(), c.tooltip);
        hover(*b, true);
        EXPECT_EQ(b->discTinted(), c.tinted) << c.tooltip;
        hover(*b, false);
        EXPECT_FALSE(b->discTinted());
        b->click();
        EXPECT_EQ(clicks, c.enabled ? 1 : 0) << c.tooltip;
    }
}

TEST_F(ShareSheetViewTest, NamesArePlainTextOnOneLineCutToFitWithTheWholeNameInTheTooltip) {
    const QString markup = QStringLiteral("<b>Bold</b> & <i>co</i>");
    auto b = bubble(Status::idle, markup);
    EXPECT_EQ(b->displayedName().left(3), QStringLiteral("<b>"));
    QTextDocument tip;
    tip.setHtml(b->toolTip());
    EXPECT_EQ(tip.toPlainText(), markup);

    const QString huge = QString(10 * 1024, QLatin1Char('W'));
    auto big = bubble(Status::idle, QStringLiteral("two\nlines ") + huge);
    EXPECT_FALSE(big->displayedName().contains(QLatin1Char('\n')));
    EXPECT_TRUE(big->displayedName().endsWith(QChar(0x2026)));
    EXPECT_LE(QFontMetrics(big->font()).horizontalAdvance(big->displayedName()), DeviceBubble::nameWidth + 20);
    EXPECT_TRUE(big->toolTip().contains(huge));
}

TEST_F(ShareSheetViewTest, AnEmptySheetSaysWhyAndOnlyCancels) {
    ShareViewModel model(0);
    auto view = sheet({}, model);
    EXPECT_EQ(view->size(), QSize(410, 240));
    EXPECT_EQ(view->windowTitle(), QStringLiteral("Orbilane Share"));
    ASSERT_TRUE(view->emptyText());
    EXPECT_EQ(view->emptyText()->text(),
              QStringLiteral("No devices available.\nMake sure Orbilane is running and a device is paired."));
    EXPECT_EQ(view->scrollArea(), nullptr);
    EXPECT_EQ(view->button()->text(), QStringLiteral("Cancel"));
    pressKey(*view, Qt::Key_Return);
    EXPECT_EQ(dismissals_, 0);
    pressKey(*view, Qt::Key_Escape);
    EXPECT_EQ(dismissals_, 1);
    view->button()->click();
    EXPECT_EQ(dismissals_, 2);
}

TEST_F(ShareSheetViewTest, CancelBecomesDoneAfterThePickAndBubblesFollowTheModel) {
    Entries entries = devices(3);
    entries[1] = {{"id", "x"}};  // no name, no type
    entries[2]["type"] = "Phone";
    ShareViewModel model(entries.size());
    auto view = sheet(entries, model);
    ASSERT_EQ(view->bubbleCount(), 3u);
    EXPECT_EQ(view->bubble(1)->name(), QStringLiteral("Unknown Device"));
    EXPECT_EQ(view->bubble(1)->symbolName(), "display");
    EXPECT_EQ(view->bubble(2)->symbolName(), "display");
    EXPECT_EQ(view->bubble(0)->symbolName(), "iphone");

    view->bubble(2)->click();
    EXPECT_EQ(picks_, std::vector<std::ptrdiff_t>{2});
    // The sheet changes nothing itself: the controller decides.
    EXPECT_EQ(view->button()->text(), QStringLiteral("Cancel"));
    model.setStatus(2, Status::transferring);
    EXPECT_EQ(view->bubble(2)->status(), Status::transferring);
    EXPECT_EQ(view->button()->text(), QStringLiteral("Done"));
    view->bubble(2)->click();
    EXPECT_EQ(picks_.size(), 1u);
    pressKey(*view, Qt::Key_Escape);
    EXPECT_EQ(dismissals_, 0);
    pressKey(*view, Qt::Key_Return);
    EXPECT_EQ(dismissals_, 1);
    // Done stays, also when the transfer failed.
    model.setStatus(2, Status::failed);
    EXPECT_EQ(view->button()->text(), QStringLiteral("Done"));
    view->close();
    EXPECT_EQ(dismissals_, 2);
}

TEST_F(ShareSheetViewTest, FourColumnsAndAThousandDevicesScrollInACappedSheet) {
    ShareViewModel nine(9);
    auto view = sheet(devices(9), nine);
    EXPECT_EQ(view->height(), 418);
    view->show();
    testing::processQtEvents();
    const auto y = [&](int i) { return view->bubble(static_cast<std::size_t>(i))->geometry().y(); };
    const auto x = [&](int i) { return view->bubble(static_cast<std::size_t>(i))->geometry().x(); };
    EXPECT_EQ(y(0), y(3));
    EXPECT_LT(y(3), y(4));
    EXPECT_EQ(y(4), y(7));
    EXPECT_LT(y(7), y(8));
    EXPECT_EQ(x(0), x(4));
    EXPECT_EQ(x(4), x(8));
    // Three rows fit the sheet's height: nothing to scroll.
    EXPECT_EQ(view->scrollArea()->verticalScrollBar()->maximum(), 0);
    view->hide();

    ShareViewModel many(1000);
    auto big = sheet(devices(1000), many);
    EXPECT_EQ(big->size(), QSize(410, 420));
    EXPECT_EQ(big->bubbleCount(), 1000u);
    big->show();
    testing::processQtEvents();
    EXPECT_GT(big->scrollArea()->verticalScrollBar()->maximum(), 0);
    big->hide();
}

}  // namespace
}  // namespace orbilane
