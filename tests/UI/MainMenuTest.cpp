// The main menu's commands in every window: each window the program shows gets them once,
// with their shortcuts, and a shortcut pressed in a window runs its command.

#include "UI/MainMenu.h"

#include "UiTestSupport.h"

#include <QAction>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>

namespace orbilane {
namespace {

std::map<QString, QString> shortcuts(const QWidget& window) {
    std::map<QString, QString> result;
    for (QAction* action : window.actions()) result[action->text()] = action->shortcut().toString();
    return result;
}

TEST(MainMenuTest, EveryWindowGetsTheCommandsOnce) {
    MainMenu menu;
    QWidget before;
    before.show();
    menu.install();
    QWidget after;
    after.show();
    after.hide();
    after.show();
    QMessageBox dialog;
    dialog.show();

    const std::map<QString, QString> expected = {
        {"About Orbilane", ""},   {"Check for Updates…", ""}, {"Settings…", "Ctrl+,"}, {"Quit Orbilane", "Ctrl+Q"},
        {"Control Center", "Ctrl+0"}, {"Minimize", "Ctrl+M"}, {"Zoom", ""},         {"Bring All to Front", ""},
    };
    for (const QWidget* window : {static_cast<QWidget*>(&before), &after, static_cast<QWidget*>(&dialog)}) {
        EXPECT_EQ(shortcuts(*window), expected);
        EXPECT_EQ(window->actions().size(), static_cast<qsizetype>(expected.size()));
    }
}

TEST(MainMenuTest, AShortcutInAWindowRunsItsCommand) {
    MainMenu menu;
    menu.install();
    QWidget window;
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QSignalSpy controlCenter(&menu, &MainMenu::controlCenterRequested);
    QSignalSpy quit(&menu, &MainMenu::quitRequested);
    QTest::keyClick(&window, Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(controlCenter.size(), 1);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quit.size(), 1);
    QTest::keyClick(&window, Qt::Key_Q);
    EXPECT_EQ(quit.size(), 1);
}

}  // namespace
}  // namespace orbilane
