// The alert of a second start: another instance, or a lock that could not be taken, told apart.

#include "UI/SingleInstanceAlert.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using Kind = SingleInstanceLockError::Kind;

TEST(SingleInstanceAlertTest, HeldLockAndLockErrorReadDifferently) {
    const auto held = makeSingleInstanceAlert({Kind::held, std::string(SingleInstanceLock::heldMessage)});
    EXPECT_EQ(held->windowTitle(), "Orbilane");
    EXPECT_EQ(held->text(), "Orbilane");
    EXPECT_EQ(held->informativeText(), "Another instance of the app is already running!");
    ASSERT_EQ(held->buttons().size(), 1);
    EXPECT_EQ(held->buttons().front()->text(), "Quit Orbilane");
    EXPECT_EQ(static_cast<QAbstractButton*>(held->defaultButton()), held->buttons().front());

    const auto failed =
        makeSingleInstanceAlert({Kind::failed, "Could not lock /run/user/0/orbilane/<x>.lock (open): Permission denied"});
    EXPECT_EQ(failed->text(), "Orbilane");
    EXPECT_EQ(failed->informativeText().indexOf("Another instance"), -1);
    EXPECT_NE(failed->informativeText().indexOf("could not make sure that only one copy"), -1);
    EXPECT_NE(failed->informativeText().indexOf("Permission denied"), -1);
    auto* label = failed->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    ASSERT_EQ(failed->buttons().size(), 1);
    EXPECT_EQ(failed->buttons().front()->text(), "Quit Orbilane");
}

}  // namespace
}  // namespace orbilane
