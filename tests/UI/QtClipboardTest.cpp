// The clipboard port's change count over QClipboard (offscreen: Qt's own clipboard).

#include "UI/QtClipboard.h"
#include "UiTestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

TEST(QtClipboardTest, TheChangeCountCountsEachChangeOnce) {
    QtClipboard clipboard;
    const auto start = clipboard.changeCount();

    // Our own write: once.
    clipboard.setText("one", Clipboard::Sync::allowed);
    testing::processQtEvents();
    EXPECT_EQ(clipboard.changeCount(), start + 1);

    // Clearing: once, and the write after it keeps that count.
    const auto cleared = clipboard.clearContents();
    EXPECT_EQ(cleared, start + 2);
    EXPECT_FALSE(clipboard.text());
    clipboard.setText("from the phone", Clipboard::Sync::allowed);
    testing::processQtEvents();
    EXPECT_EQ(clipboard.changeCount(), cleared);
    EXPECT_EQ(clipboard.text(), "from the phone");

    // Another program's change (here: straight through QClipboard).
    QGuiApplication::clipboard()->setText(QStringLiteral("elsewhere"), QClipboard::Clipboard);
    testing::processQtEvents();
    EXPECT_EQ(clipboard.changeCount(), cleared + 1);
    // The selection is not the clipboard.
    if (QGuiApplication::clipboard()->supportsSelection()) {
        QGuiApplication::clipboard()->setText(QStringLiteral("selected"), QClipboard::Selection);
        testing::processQtEvents();
        EXPECT_EQ(clipboard.changeCount(), cleared + 1);
    }
    // Reading changes nothing.
    (void)clipboard.text();
    (void)clipboard.isDoNotSync();
    EXPECT_EQ(clipboard.changeCount(), cleared + 1);
}

}  // namespace
}  // namespace orbilane
