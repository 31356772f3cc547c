// The desktop-share question: Allow and Deny reach the caller once; closing or withdrawing
// the window never allows.

#include "UI/QtDesktopShareConsent.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using Answer = DesktopShareConsent::Answer;

QAbstractButton* consentButton(QMessageBox* box, const QString& text) {
    for (auto* button : box->buttons()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

TEST(QtDesktopShareConsentTest, ButtonsAnswerOnce) {
    for (const QString& choice : {QStringLiteral("Allow"), QStringLiteral("Deny")}) {
        QtDesktopShareConsent consent;
        std::vector<Answer> answers;
        consent.ask("tab", "Tablet", [&](Answer a) { answers.push_back(a); });
        QMessageBox* box = consent.window("tab");
        ASSERT_TRUE(box);
        EXPECT_EQ(box->windowTitle(), "Share This Desktop?");
        EXPECT_EQ(box->text(), "Tablet asks to see this desktop and to control its pointer.");
        auto* button = consentButton(box, choice);
        ASSERT_TRUE(button);
        button->click();
        QApplication::processEvents();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], choice == "Allow" ? Answer::allow : Answer::deny);
    }
}

TEST(QtDesktopShareConsentTest, ClosingDeniesAndWithdrawingAnswersNothing) {
    QtDesktopShareConsent consent;
    std::vector<Answer> answers;
    consent.ask("a", "A", [&](Answer x) { answers.push_back(x); });
    consent.window("a")->reject();
    QApplication::processEvents();
    EXPECT_EQ(answers, std::vector<Answer>{Answer::deny});

    consent.ask("b", "B", [&](Answer x) { answers.push_back(x); });
    consent.withdraw("b");
    QApplication::processEvents();
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_FALSE(consent.window("b"));
}

}  // namespace
}  // namespace orbilane
