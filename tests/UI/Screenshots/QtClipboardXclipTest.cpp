// The clipboard port on the test X server against a second X client (xclip): another
// program's copy moves the change count, runs the change handler and reads back, and what we
// write after clearing is what the other program pastes (without running the handler).

#include "UI/QtClipboard.h"
#include "ScreenshotSupport.h"
#include "UiTestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>


namespace orbilane {
namespace {

using testing::spinUntil;


// Runs xclip on the clipboard; its output, or none when it did not finish well.
std::optional<QByteArray> xclip(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(QStringLiteral("xclip"), QStringList{QStringLiteral("-selection"), QStringLiteral("clipboard")} + arguments);
    if (!process.waitForStarted(5000)) return std::nullopt;
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    // Not waitForFinished: xclip -o asks us for the contents, and we answer from the event loop.
    if (!spinUntil([&] { return process.state() == QProcess::NotRunning; })) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
    return process.readAllStandardOutput();
}

TEST(QtClipboardXclipTest, AnotherClientsCopyIsCountedAndOurWriteIsWhatItPastes) {
    if (!testing::screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) << "xclip is not installed";
    QtClipboard clipboard;
    const auto start = clipboard.changeCount();
    // X11 tells of every new owner of the clipboard: no polling needed.
    EXPECT_TRUE(clipboard.signalsChanges());
    int signalled = 0;
    clipboard.setChangeHandler([&] { ++signalled; });

    // xclip takes the clipboard and stays in the background to serve it.
    ASSERT_TRUE(xclip({QStringLiteral("-i")}, "copied in xclip"));
    ASSERT_TRUE(spinUntil([&] { return clipboard.changeCount() != start; }));
    EXPECT_EQ(clipboard.changeCount(), start + 1);
    EXPECT_EQ(signalled, 1);
    EXPECT_EQ(clipboard.text(), "copied in xclip");
    EXPECT_FALSE(clipboard.isDoNotSync());

    // Text from a phone, as clipboard sync writes it: one change, the clearing's.
    const auto cleared = clipboard.clearContents();
    clipboard.setText("sent by the phone", Clipboard::Sync::allowed);
    EXPECT_EQ(xclip({QStringLiteral("-o")}), QByteArray("sent by the phone"));
    testing::processQtEvents();
    EXPECT_EQ(clipboard.changeCount(), cleared);

    // A one-time code carries the secret hint to other clients too.
    clipboard.setText("123456", Clipboard::Sync::doNotSync);
    auto targets = xclip({QStringLiteral("-o"), QStringLiteral("-t"), QStringLiteral("TARGETS")});
    ASSERT_TRUE(targets);
    EXPECT_TRUE(targets->contains(QtClipboard::secretHintFormat)) << targets->toStdString();
    EXPECT_EQ(clipboard.changeCount(), cleared + 1);
    EXPECT_EQ(signalled, 1) << "our own writes run no handler";

    // Another copy runs it again.
    ASSERT_TRUE(xclip({QStringLiteral("-i")}, "copied again"));
    ASSERT_TRUE(spinUntil([&] { return signalled == 2; }));
    EXPECT_EQ(clipboard.text(), "copied again");

    // Text beyond ASCII reaches the other client and reads back as it was written.
    clipboard.clearContents();
    clipboard.setText("Grüße ✓", Clipboard::Sync::allowed);
    EXPECT_EQ(xclip({QStringLiteral("-o")}), QByteArray("Grüße ✓"));
    EXPECT_EQ(clipboard.text(), "Grüße ✓");
    clipboard.setChangeHandler(nullptr);
}

}  // namespace
}  // namespace orbilane
