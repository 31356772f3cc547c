// The about window (one at a time, version texts, documents and their buttons), the loading
// window (its handler runs once, the hint follows the pointer over the cancel button), the
// hover button and the window whose label follows its title.

#include "UI/Controllers/AboutWindowController.h"

#include "TestDirectory.h"
#include "UI/Controllers/LoadingWindowController.h"
#include "UI/Views/HoverButton.h"
#include "UI/Views/UnifiedTitlebarWindow.h"
#include "UiTestSupport.h"

#include <QEnterEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace orbilane {
namespace {

TEST(AboutWindowControllerTest, OneWindowAtATimeAndANewOneAfterClosing) {
    AboutWindowController::showAboutWindow();
    auto* first = AboutWindowController::controller();
    ASSERT_TRUE(first);
    // Centred on the screen, give or take the frame.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((first->frameGeometry().center() - area.center()).manhattanLength(), 4)
        << first->frameGeometry().x() << "," << first->frameGeometry().y();
    AboutWindowController::showAboutWindow();
    EXPECT_EQ(AboutWindowController::controller(), first);
    EXPECT_EQ(first->nameLabel()->text(), "Orbilane");
    EXPECT_TRUE(first->versionLabel()->text().startsWith(QStringLiteral("Version ")));

    first->close();
    testing::processQtEvents();
    EXPECT_FALSE(AboutWindowController::controller());
    AboutWindowController::showAboutWindow();
    ASSERT_TRUE(AboutWindowController::controller());
    AboutWindowController::controller()->close();
    testing::processQtEvents();
}

TEST(AboutWindowControllerTest, VersionAndNameTexts) {
    struct Case {
        std::optional<QString> shortVersion, build;
        QString text;
    };
    for (const auto& c : {Case{"2.1", "45", "Version 2.1 (45)"}, Case{"2.1", std::nullopt, "Version 2.1"},
                          Case{std::nullopt, "45", ""}}) {
        AboutInfo info;
        info.shortVersion = c.shortVersion;
        info.buildVersion = c.build;
        EXPECT_EQ(info.versionText(), c.text);
    }
    AboutInfo named;
    named.bundleName = QStringLiteral("Bundle");
    EXPECT_EQ(named.nameText(), "Bundle");
    named.displayName = QStringLiteral("Display");
    EXPECT_EQ(named.nameText(), "Display");
    EXPECT_EQ(AboutInfo{}.nameText(), "");
}

TEST(AboutWindowControllerTest, DocumentButtonsFollowTheInstalledFilesAndOpenThem) {
    const auto dir = testing::freshTestDirectory("about");
    std::ofstream(dir / "License.html") << "<html></html>";
    AboutInfo info = AboutInfo::program();
    info.documentsDirectory = QString::fromStdString(dir.string());
    std::vector<QString> opened;
    auto previous = AboutWindowController::documentOpener();
    AboutWindowController::documentOpener() = [&](const QString& path) { opened.push_back(path); };

    AboutWindowController window(info);
    EXPECT_TRUE(window.licenseButton()->isEnabled());
    EXPECT_FALSE(window.acknowledgementsButton()->isEnabled()) << "no Acknowledgements.html";
    window.licenseButton()->click();
    window.showAcknowledgments();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened.front().endsWith(QStringLiteral("/License.html")));
    AboutWindowController::documentOpener() = previous;
}

TEST(LoadingWindowControllerTest, DismissRunsTheHandlerOnceAndClosesAndTheHintFollowsThePointer) {
    LoadingWindowController loading;
    int dismissed = 0;
    loading.dismissHandler = [&](LoadingWindowController*) { ++dismissed; };
    loading.titleLabel()->setText(QStringLiteral("Opening file report.pdf"));
    loading.hintLabel()->setText(QStringLiteral("Cancel opening"));
    loading.showWindow();
    EXPECT_TRUE(loading.isVisible());
    EXPECT_EQ(loading.hintOpacity(), 0.0);

    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(loading.cancelButton(), &enter);
    EXPECT_EQ(loading.hintOpacityTarget(), 1.0);
    QTRY_COMPARE_WITH_TIMEOUT(loading.hintOpacity(), 1.0, 5000);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(loading.cancelButton(), &leave);
    EXPECT_EQ(loading.hintOpacityTarget(), 0.0);

    QTest::mouseClick(loading.cancelButton(), Qt::LeftButton);
    loading.dismissController();  // the owner's own dismissal after the cancel button's
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(loading.isVisible());
}

TEST(HoverButtonTest, TellsEnterAndLeaveAndWorksWithoutHandlers) {
    HoverButton plain(QStringLiteral("Plain"));
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(&plain, &enter);  // no handlers: nothing happens

    HoverButton button(QStringLiteral("Hover"));
    std::vector<std::string> seen;
    button.mouseEnteredHandler = [&](QEvent*, HoverButton* b) { seen.push_back(b == &button ? "enter" : "?"); };
    button.mouseExitedHandler = [&](QEvent*, HoverButton*) { seen.push_back("exit"); };
    QCoreApplication::sendEvent(&button, &enter);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&button, &leave);
    EXPECT_EQ(seen, (std::vector<std::string>{"enter", "exit"}));
}

TEST(UnifiedTitlebarWindowTest, TheLabelFollowsTheTitle) {
    UnifiedTitlebarWindow bare;
    bare.setWindowTitle(QStringLiteral("No label"));
    bare.show();  // no label connected: nothing to do, nothing fails
    bare.close();

    UnifiedTitlebarWindow window;
    auto* label = new QLabel(&window);
    window.setTitleLabel(label);
    window.setWindowTitle(QStringLiteral("<b>Files</b>"));
    EXPECT_EQ(label->text(), "<b>Files</b>");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    window.show();
    window.setWindowTitle(QStringLiteral("Other"));
    EXPECT_EQ(label->text(), "Other");
    window.close();
}

}  // namespace
}  // namespace orbilane
