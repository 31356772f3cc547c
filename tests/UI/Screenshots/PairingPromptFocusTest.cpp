// The prompt of a peer's pairing request on the test X server, against keys typed through XTest
// as a user types them: it shows without taking the keyboard from the window the user is in,
// so a Return meant for that window accepts nothing; once the user brings the prompt forward,
// Return accepts.

#include "Core/Devices/Device.h"
#include "Core/Devices/DeviceTestSupport.h"
#include "ScreenshotSupport.h"
#include "UI/Controllers/PairingViewModel.h"
#include "UI/Controllers/PairingWindowController.h"
#include "UI/Views/PairingWindow.h"
#include "UiTestSupport.h"
#include "XTestDevice.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace orbilane {
namespace {

using testing::spinUntil;

constexpr std::uint32_t keyReturn = 0xff0d;  // XK_Return
constexpr std::uint32_t keyA = 0x61;         // XK_a


TEST(PairingPromptFocusTest, AReturnTypedElsewhereAcceptsNothingAndOnlyThePromptBroughtForwardAccepts) {
    if (!testing::screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
    auto queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scope{queue};
    testing::XTestDevice keyboard(std::getenv("DISPLAY"));
    ASSERT_TRUE(keyboard.ready());

    // The user types in another program's window.
    QWidget editor;
    editor.setWindowTitle(QStringLiteral("Another program"));
    auto* field = new QLineEdit(&editor);
    int returns = 0;
    QObject::connect(field, &QLineEdit::returnPressed, [&] { ++returns; });
    editor.setGeometry(40, 40, 300, 80);
    editor.show();
    editor.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
    field->setFocus();

    // A peer asks to pair.
    auto config = testing::makeConfiguration();
    auto device = Device::createOffline(config->deviceConfig("peer_focus_test"));
    PairingWindowController::show(device, PairingState::incomingRequest);
    auto controller = PairingWindowController::activeWindow(device->id());
    ASSERT_TRUE(controller);
    int accepted = 0;
    controller->viewModel().onAccept = [&] { ++accepted; };
    auto* prompt = controller->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(prompt));

    // What the user types goes on into the field, Return included.
    keyboard.key(keyA);
    keyboard.key(keyReturn);
    ASSERT_TRUE(spinUntil([&] { return returns == 1; }))
        << "the key never reached the field; the prompt took " << accepted << " accept(s)";
    EXPECT_EQ(field->text(), QStringLiteral("a"));
    EXPECT_EQ(accepted, 0);
    EXPECT_TRUE(editor.isActiveWindow());
    EXPECT_FALSE(prompt->isActiveWindow());
    EXPECT_EQ(controller->viewModel().state(), PairingState::incomingRequest);

    // Brought forward (its notification, or a click), the prompt takes Return.
    PairingWindowController::bringToFront(device->id());
    ASSERT_TRUE(QTest::qWaitForWindowActive(prompt));
    keyboard.key(keyReturn);
    ASSERT_TRUE(spinUntil([&] { return accepted == 1; })) << "Return never reached the prompt";
    EXPECT_EQ(returns, 1);

    controller->close();
    controller.reset();
    editor.close();
    testing::processQtEvents();
}

}  // namespace
}  // namespace orbilane
