// The user interface's part of notifications: the clipboard's "do not sync" mark, image
// decoding for the notification server, and the reply dialog.

#include "UI/DesktopNotifications.h"
#include "UI/NotificationReplyDialog.h"
#include "UI/QtClipboard.h"

#include "UiTestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace orbilane {
namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
    const fs::path dir = fs::path(std::getenv("ORBILANE_HOME")) / "desktop-notifications";
    fs::create_directories(dir);
    return dir / name;
}

TEST(QtClipboardTest, AOneTimeCodeIsMarkedSecretAndOtherTextIsNot) {
    QtClipboard clipboard;
    clipboard.setText("123456", Clipboard::Sync::doNotSync);
    EXPECT_EQ(clipboard.text(), "123456");
    EXPECT_TRUE(clipboard.isDoNotSync());
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->data("x-kde-passwordManagerHint"), QByteArray("secret"));

    clipboard.setText("plain", Clipboard::Sync::allowed);
    EXPECT_EQ(clipboard.text(), "plain");
    EXPECT_FALSE(clipboard.isDoNotSync());

    // Another program's secret counts as well.
    auto* secret = new QMimeData;
    secret->setText("hunter2");
    secret->setData("x-kde-passwordManagerHint", "secret");
    QGuiApplication::clipboard()->setMimeData(secret);
    EXPECT_TRUE(clipboard.isDoNotSync());
}

TEST(NotificationImageTest, DecodesToRgbaScaledDownAndRefusesWhatIsNoImage) {
    QImage small(3, 2, QImage::Format_ARGB32);
    small.fill(QColor(255, 0, 0, 128));
    ASSERT_TRUE(small.save(QString::fromStdString(scratch("small.png").string()), "PNG"));
    auto decoded = decodeNotificationImage(scratch("small.png"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 3);
    EXPECT_EQ(decoded->height, 2);
    EXPECT_EQ(decoded->channels, 4);
    EXPECT_EQ(decoded->bitsPerSample, 8);
    EXPECT_TRUE(decoded->hasAlpha);
    EXPECT_EQ(decoded->data.size(), static_cast<std::size_t>(decoded->rowstride) * 2);
    EXPECT_EQ(static_cast<unsigned char>(decoded->data[0]), 255u);  // red first
    EXPECT_EQ(static_cast<unsigned char>(decoded->data[3]), 128u);  // then alpha

    QImage big(1000, 500, QImage::Format_RGB32);
    big.fill(Qt::blue);
    ASSERT_TRUE(big.save(QString::fromStdString(scratch("big.png").string()), "PNG"));
    decoded = decodeNotificationImage(scratch("big.png"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, maxNotificationImageSide);
    EXPECT_EQ(decoded->height, maxNotificationImageSide / 2);

    std::ofstream(scratch("garbage.png")) << "not a png at all";
    EXPECT_FALSE(decodeNotificationImage(scratch("garbage.png")));
    EXPECT_FALSE(decodeNotificationImage(scratch("missing.png")));
    // A PNG header that claims 100000 x 100000 pixels is not decoded.
    std::string header("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x06\0\0\0", 29);
    std::ofstream(scratch("bomb.png"), std::ios::binary) << header << std::string(64, '\0');
    EXPECT_FALSE(decodeNotificationImage(scratch("bomb.png")));
}

TEST(NotificationReplyDialogTest, SendsWhatWasTypedAndNothingWhenClosed) {
    UserNotificationRequest request;
    request.title = "Chat | Pixel";
    request.subtitle = "Ann";
    request.body = "are you coming?";
    const UserNotificationAction action{"Reply", "Reply", true, "Send", "Your message here..."};

    NotificationReplyDialog dialog(request, action);
    EXPECT_EQ(dialog.windowTitle(), "Chat | Pixel");
    EXPECT_EQ(dialog.field()->placeholderText(), "Your message here...");
    EXPECT_EQ(dialog.sendButton()->text(), "Send");
    EXPECT_FALSE(dialog.sendButton()->isEnabled());
    dialog.field()->setText("  ");
    EXPECT_FALSE(dialog.sendButton()->isEnabled()) << "blank text cannot be sent";

    QtNotificationReplyPrompt prompt;
    std::vector<std::optional<std::string>> answers;
    prompt.promptForReply(request, action, [&](std::optional<std::string> text) { answers.push_back(text); });
    prompt.promptForReply(request, action, [&](std::optional<std::string> text) { answers.push_back(text); });
    testing::processQtEvents();
    std::vector<NotificationReplyDialog*> open;
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* reply = qobject_cast<NotificationReplyDialog*>(widget); reply && reply != &dialog && reply->isVisible()) {
            open.push_back(reply);
        }
    }
    ASSERT_EQ(open.size(), 2u);
    open[0]->field()->setText("on my way");
    open[0]->sendButton()->click();
    open[1]->reject();
    testing::processQtEvents();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "on my way");
    EXPECT_EQ(answers[1], std::nullopt);
}

}  // namespace
}  // namespace orbilane
