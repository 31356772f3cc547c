// The welcome window offscreen: page bounds and titles, the pairing page's list rebuilt on
// refresh only while it is shown, and the dismiss handler called once, by its own window.

#include "UI/Controllers/WelcomeWindowController.h"

#include "DeviceWorld.h"
#include "UI/Controllers/DeviceListController.h"
#include "UI/Views/TextFieldWithLinks.h"
#include "UiTestSupport.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

class WelcomeWindowTest : public ::testing::Test, protected testing::DeviceWorld {
protected:
    void arrive(const std::string& name) { live(name, false); }
};

TEST_F(WelcomeWindowTest, PagesStopAtBothEndsAndTheTitleFollowsThePage) {
    WelcomeWindowController welcome(manager, [] {});
    EXPECT_EQ(welcome.selectedTabViewItemIndex(), 0);
    EXPECT_EQ(welcome.windowTitle(), "Welcome to Orbilane");
    welcome.back();
    EXPECT_EQ(welcome.selectedTabViewItemIndex(), 0);
    QTest::mouseClick(welcome.page(0)->findChild<QPushButton*>(QStringLiteral("forwardButton")), Qt::LeftButton);
    EXPECT_EQ(welcome.selectedTabViewItemIndex(), 1);
    EXPECT_EQ(welcome.windowTitle(), "Quick Setup");
    for (int i = 0; i < 5; ++i) welcome.forward();
    EXPECT_EQ(welcome.selectedTabViewItemIndex(), WelcomeWindowController::pageCount - 1);
    EXPECT_FALSE(welcome.page(WelcomeWindowController::donePage)->findChild<QPushButton*>(QStringLiteral("forwardButton")));
    for (int i = 0; i < 5; ++i) welcome.back();
    EXPECT_EQ(welcome.selectedTabViewItemIndex(), 0);
    EXPECT_EQ(welcome.windowTitle(), "Welcome to Orbilane");
}

// Wrapping leaves no word alone: "KDE Connect" stays on one line, and each paragraph's last two
// words stay together.
TEST_F(WelcomeWindowTest, TextsKeepKdeConnectAndTheirLastTwoWordsTogether) {
    WelcomeWindowController welcome(manager, [] {});
    int texts = 0;
    for (int page = 0; page < WelcomeWindowController::pageCount; ++page) {
        for (auto* field : welcome.page(page)->findChildren<TextFieldWithLinks*>()) {
            ++texts;
            const QString shown = field->linkedText().text;
            EXPECT_FALSE(shown.contains(QStringLiteral("KDE Connect"))) << shown.toStdString();
            for (const auto& paragraph : shown.split(QLatin1Char('\n'))) {
                if (!paragraph.contains(QChar(0x00A0)) && !paragraph.contains(QLatin1Char(' '))) continue;
                const auto lastBreak = paragraph.lastIndexOf(QLatin1Char(' '));
                EXPECT_LT(lastBreak, paragraph.lastIndexOf(QChar(0x00A0))) << paragraph.toStdString();
            }
        }
    }
    EXPECT_EQ(texts, 4);
}

TEST_F(WelcomeWindowTest, RefreshRebuildsTheListOnlyOnThePairingPage) {
    WelcomeWindowController welcome(manager, [] {});
    welcome.setDeviceDataSource(manager);
    auto* model = welcome.deviceListController()->viewModel();
    arrive("Phone");
    welcome.refreshDeviceLists();
    EXPECT_TRUE(model->devices().empty()) << "the welcome page has no list";

    welcome.setSelectedTabViewItemIndex(WelcomeWindowController::pairingPage);
    EXPECT_EQ(model->devices().size(), 1u) << "the page coming into view rebuilds it";
    arrive("Tablet");
    welcome.refreshDeviceLists();
    EXPECT_EQ(model->devices().size(), 2u);

    welcome.back();
    arrive("Laptop");
    welcome.refreshDeviceLists();
    EXPECT_EQ(model->devices().size(), 2u) << "on another page the list is not rebuilt";
}

TEST_F(WelcomeWindowTest, FinishClosesAndCallsTheHandlerOnceOtherWindowsDoNot) {
    WelcomeWindowController welcome(manager, [] {});
    int dismissed = 0;
    welcome.dismissHandler = [&](WelcomeWindowController* controller) {
        EXPECT_EQ(controller, &welcome);
        ++dismissed;
    };
    welcome.show();
    QWidget other;
    other.show();
    other.close();
    EXPECT_EQ(dismissed, 0);
    welcome.setSelectedTabViewItemIndex(WelcomeWindowController::donePage);
    QTest::mouseClick(welcome.page(WelcomeWindowController::donePage)->findChild<QPushButton*>(QStringLiteral("finishButton")),
                      Qt::LeftButton);
    EXPECT_FALSE(welcome.isVisible());
    EXPECT_EQ(dismissed, 1);
}

TEST_F(WelcomeWindowTest, EachPageFocusesItsForwardButtonAndReturnMovesOn) {
    WelcomeWindowController welcome(manager, [] {});
    welcome.setDeviceDataSource(manager);
    int dismissed = 0;
    welcome.dismissHandler = [&](WelcomeWindowController*) { ++dismissed; };
    welcome.show();
    QApplication::setActiveWindow(&welcome);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&welcome));
    auto button = [&](int page, const char* name) { return welcome.page(page)->findChild<QPushButton*>(name); };
    auto focusName = [] {
        return QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : std::string();
    };

    struct Step {
        QWidget* pressIn;  // null: where the focus is
        int key;
        int page;          // afterwards, with its forward (or finish) button focused
    };
    const Step steps[] = {
        {nullptr, Qt::Key_Return, WelcomeWindowController::appsPage},
        {button(WelcomeWindowController::appsPage, "backButton"), Qt::Key_Return, WelcomeWindowController::welcomePage},
        {nullptr, Qt::Key_Enter, WelcomeWindowController::appsPage},
        {nullptr, Qt::Key_Return, WelcomeWindowController::pairingPage},
        // Return in the device list, which does not take it, moves on too.
        {welcome.deviceListController(), Qt::Key_Return, WelcomeWindowController::donePage},
    };
    EXPECT_EQ(focusName(), "forwardButton") << "the first page starts with its button focused";
    for (const auto& step : steps) {
        QWidget* target = step.pressIn ? step.pressIn : QApplication::focusWidget();
        ASSERT_TRUE(target);
        target->setFocus();
        QTest::keyClick(target, Qt::Key(step.key), step.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_EQ(welcome.selectedTabViewItemIndex(), step.page);
        EXPECT_EQ(focusName(), step.page == WelcomeWindowController::donePage ? "finishButton" : "forwardButton");
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_FALSE(welcome.isVisible());
    EXPECT_EQ(dismissed, 1);
}

}  // namespace
}  // namespace orbilane
