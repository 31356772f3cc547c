// The main menu's commands in every window: each window the program shows gets them once,
// with their shortcuts, and a shortcut pressed in a window runs its command; the editing keys
// reach the focused field, and Ctrl+Return presses the default button.

#include "UI/MainMenu.h"

#include "UiTestSupport.h"

#include <QAction>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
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

TEST(MainMenuTest, EditKeysReachTheFocusedFieldAndCtrlReturnPressesTheDefaultButton) {
    MainMenu menu;
    menu.install();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(QStringLiteral("hello"));
    auto* text = new QPlainTextEdit;
    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setDefault(true);
    for (QWidget* widget : {static_cast<QWidget*>(field), static_cast<QWidget*>(text), static_cast<QWidget*>(ok)}) {
        layout->addWidget(widget);
    }
    int pressed = 0;
    QObject::connect(ok, &QPushButton::clicked, [&] { ++pressed; });
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    field->setFocus();
    struct Step {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;  // the field's afterwards
    };
    const Step steps[] = {
        {Qt::Key_A, Qt::ControlModifier, "hello"},
        {Qt::Key_C, Qt::ControlModifier, "hello"},
        {Qt::Key_X, Qt::ControlModifier, ""},
        {Qt::Key_V, Qt::ControlModifier, "hello"},
        {Qt::Key_Z, Qt::ControlModifier, ""},
        {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "hello"},
    };
    for (const auto& step : steps) {
        QTest::keyClick(field, Qt::Key(step.key), step.modifiers);
        EXPECT_EQ(field->text(), step.text) << step.key << " " << step.modifiers.toInt();
    }
    // Ctrl+Alt+Z is no editing key: nothing is undone.
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(field->text().startsWith("hello")) << field->text().toStdString();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "hello");
    EXPECT_EQ(pressed, 0);

    // Return makes a new line in the multi-line field; Ctrl+Return presses the default button
    // from there, and from the one-line field, without touching either text.
    text->setFocus();
    QTest::keyClicks(text, QStringLiteral("a"));
    QTest::keyClick(text, Qt::Key_Return);
    EXPECT_EQ(text->toPlainText(), "a\n");
    EXPECT_EQ(pressed, 0);
    QTest::keyClick(text, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_EQ(pressed, 2);
    EXPECT_EQ(text->toPlainText(), "a\n");

    // A Ctrl+Return shortcut of the window comes first; a disabled default button is not pressed.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), &window);
    int shortcutRan = 0;
    QObject::connect(shortcut, &QShortcut::activated, [&] { ++shortcutRan; });
    QTest::keyClick(text, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(shortcutRan, 1);
    EXPECT_EQ(pressed, 2);
    delete shortcut;
    ok->setEnabled(false);
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(pressed, 2);
}

}  // namespace
}  // namespace orbilane
