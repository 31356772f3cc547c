// The SMS compose window offscreen: typing and choosing recipients, the number menu, copy and
// paste, Send enabling, alerts, and showing before and after the address-book question.

#include "UI/Controllers/SendMessageWindowController.h"

#include "ManualMainQueue.h"
#include "SimulatedContactStore.h"
#include "UI/Views/TokenField.h"
#include "UiTestSupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

const std::string dash = ContactPhoneNumber::delimiter;

struct SendMessageWindowTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    std::shared_ptr<testing::SimulatedContactStore> store = std::make_shared<testing::SimulatedContactStore>();
    std::unique_ptr<SendMessageWindowController> window;
    int sends = 0;

    SendMessageWindowTest() {
        store->contacts = {
            {"1", "DANNY", {{"mobile", "(555) 0105"}, {"work", "555 0106"}, {"home", "555 0107"}}},
            {"2", "Ann", {{"", "555-0101"}}},
            {"3", "A & <b>B</b>", {{"", "555 0109"}}},
        };
        window = std::make_unique<SendMessageWindowController>(store);
        window->setSendHandler([this](SmsComposer&) { ++sends; });
        window->clear();
        window->show();
        testing::processQtEvents();
    }
    ~SendMessageWindowTest() override {
        window.reset();
        testing::processQtEvents();
    }

    QLineEdit* edit() { return window->toInput()->lineEdit(); }
    void type(const QString& text) {
        edit()->setFocus();
        QTest::keyClicks(edit(), text);
    }
    std::vector<QString> chipTexts() {
        testing::processQtEvents();
        std::vector<QString> texts;
        for (auto* chip : window->toInput()->chips()) texts.push_back(chip->text());
        return texts;
    }
};

TEST_F(SendMessageWindowTest, SendIsEnabledOnlyWithARecipientAndAMessage) {
    EXPECT_FALSE(window->sendButton()->isEnabled());
    EXPECT_FALSE(window->bodyInput()->placeholderText().isEmpty());
    EXPECT_EQ(window->focusWidget(), edit());

    type("+1 555 0100");
    QTest::keyClick(edit(), Qt::Key_Return);
    EXPECT_EQ(chipTexts(), std::vector<QString>{"+1 555 0100"});
    EXPECT_TRUE(edit()->text().isEmpty());
    EXPECT_FALSE(window->sendButton()->isEnabled());
    QTest::keyClicks(window->bodyInput(), "x");
    EXPECT_TRUE(window->sendButton()->isEnabled());

    // Ctrl+Return sends; a comma also ends a recipient; the same number twice counts twice.
    QTest::keyClick(window->bodyInput(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(sends, 1);
    type("+1 555 0100,");
    EXPECT_EQ(window->phoneNumbers(), (std::vector<std::string>{"+1 555 0100", "+1 555 0100"}));

    // Backspace in the empty field removes the last recipient.
    QTest::keyClick(edit(), Qt::Key_Backspace);
    QTest::keyClick(edit(), Qt::Key_Backspace);
    EXPECT_TRUE(window->phoneNumbers().empty());
    EXPECT_FALSE(window->sendButton()->isEnabled());
    window->send();
    EXPECT_EQ(sends, 1);

    window->clear();
    EXPECT_TRUE(chipTexts().empty());
    EXPECT_TRUE(window->bodyInput()->toPlainText().isEmpty());
    EXPECT_TRUE(window->messageBody().empty());
    EXPECT_FALSE(window->sendButton()->isEnabled());
}

TEST_F(SendMessageWindowTest, CompletionsComeFromContactsWithNonePreselected) {
    type("ann");
    auto* completer = window->toInput()->completer();
    ASSERT_EQ(completer->completionModel()->rowCount(), 4);
    EXPECT_EQ(completer->completionModel()->index(0, 0).data().toString().toStdString(), "Ann" + dash + "555-0101");
    EXPECT_FALSE(completer->popup()->currentIndex().isValid());

    // Return with nothing chosen keeps the typed text as a text recipient.
    QTest::keyClick(edit(), Qt::Key_Return);
    EXPECT_EQ(chipTexts(), std::vector<QString>{"ann"});

    // Choosing a completion makes a contact token, shown by name and label.
    type("dan");
    emit completer->activated(QString::fromStdString("DANNY" + dash + "555 0106"));
    EXPECT_EQ(chipTexts(), (std::vector<QString>{"ann", "DANNY (work)"}));
    EXPECT_EQ(window->phoneNumbers(), (std::vector<std::string>{"ann", "555 0106"}));

    // Not authorised: no completions, a chosen string stays text.
    store->status = ContactAuthorization::denied;
    type("ann");
    EXPECT_EQ(completer->completionModel()->rowCount(), 0);
}

TEST_F(SendMessageWindowTest, TheNumberMenuChoosesAnotherNumberByKey) {
    window->model().tokens = {window->model().tokenForEditing("DANNY" + dash + "(555) 0105"),
                              std::string("+1 555")};
    window->toInput()->refresh();
    EXPECT_EQ(window->toInput()->numberMenu(1), nullptr);
    std::unique_ptr<QMenu> menu(window->toInput()->numberMenu(0));
    ASSERT_TRUE(menu);
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "(555) 0105 (mobile)\t1");
    EXPECT_EQ(actions[2]->text(), "555 0107 (home)\t3");
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_FALSE(actions[1]->isChecked());

    menu->popup(QPoint(0, 0));
    QTest::keyClick(menu.get(), Qt::Key_3);
    EXPECT_EQ(chipTexts(), (std::vector<QString>{"DANNY (home)", "+1 555"}));
    EXPECT_EQ(window->phoneNumbers(), (std::vector<std::string>{"555 0107", "+1 555"}));
}

TEST_F(SendMessageWindowTest, CopyAndPasteCarryContactsWhileAuthorised) {
    window->model().tokens = {window->model().tokenForEditing("A & <b>B</b>" + dash + "555 0109"),
                              std::string("+1 555")};
    window->toInput()->refresh();
    // Names stay plain text.
    EXPECT_EQ(chipTexts(), (std::vector<QString>{"A && <b>B</b>", "+1 555"}));

    edit()->setFocus();
    QTest::keyClick(edit(), Qt::Key_C, Qt::ControlModifier);
    const QMimeData* copied = QApplication::clipboard()->mimeData();
    ASSERT_TRUE(copied);
    EXPECT_TRUE(copied->hasFormat(ContactPhoneNumber::pboardType));
    EXPECT_EQ(copied->text().toStdString(), "A & <b>B</b>" + dash + "555 0109\n+1 555");

    window->clear();
    QTest::keyClick(edit(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(window->model().tokens.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<ContactPhoneNumber>>(window->model().tokens[0]));

    // Access revoked: the same item pastes as text.
    store->status = ContactAuthorization::denied;
    window->clear();
    QTest::keyClick(edit(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(window->model().tokens.size(), 2u);
    EXPECT_EQ(std::get<std::string>(window->model().tokens[0]), "A & <b>B</b>" + dash + "555 0109");

    // Plain text from elsewhere: one recipient per line.
    QApplication::clipboard()->setText("+1 555 0100\n\n 555 0101 ");
    window->clear();
    QTest::keyClick(edit(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(window->phoneNumbers(), (std::vector<std::string>{"+1 555 0100", "555 0101"}));
}

TEST_F(SendMessageWindowTest, AlertsArePlainTextAndLeaveTheWindow) {
    window->model().tokens = {std::string("+1 555")};
    window->alert("SMS not sent", "The message was not sent to <i>+1 555</i>.");
    testing::processQtEvents();
    auto* box = window->currentAlert();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), "The message was not sent to <i>+1 555</i>.");
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->phoneNumbers(), std::vector<std::string>{"+1 555"});
    box->close();
}

TEST(SendMessageWindowShowTest, AsksForContactsOnceBeforeTheFirstShowing) {
    auto queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    for (bool grant : {true, false}) {
        auto store = std::make_shared<testing::SimulatedContactStore>();
        store->status = ContactAuthorization::notDetermined;
        store->grantAccess = grant;
        SendMessageWindowController window(store);
        window.show();
        EXPECT_EQ(store->accessRequests, 1);
        EXPECT_FALSE(window.isVisible());
        queue->runPending();
        EXPECT_TRUE(window.isVisible()) << grant;
        window.close();
        window.show();
        EXPECT_EQ(store->accessRequests, 1);
        EXPECT_TRUE(window.isVisible());
        window.close();
    }
}

}  // namespace
}  // namespace orbilane
