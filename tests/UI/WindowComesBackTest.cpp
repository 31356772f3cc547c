// Each way the program brings up a window it already shows also brings it out of minimized,
// keeping it maximized when it was: the pairing prompt's notification or click, About, Settings,
// the run commands editor and the SMS composer. (Under a real window manager the tray program's
// and Orbilane Files' tests read the same from openbox.)

#include "Core/Devices/Device.h"
#include "DeviceWorld.h"
#include "ManualMainQueue.h"
#include "SimulatedContactStore.h"
#include "UI/Controllers/AboutWindowController.h"
#include "UI/Controllers/PairingViewModel.h"
#include "UI/Controllers/PairingWindowController.h"
#include "UI/Controllers/PreferencesWindowController.h"
#include "UI/Controllers/RunCommandsWindowController.h"
#include "UI/Controllers/SendMessageWindowController.h"
#include "UI/Views/PairingWindow.h"
#include "UiTestSupport.h"

#include <QMainWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace orbilane {
namespace {

class WindowComesBackTest : public ::testing::Test, protected testing::DeviceWorld {
protected:
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
};

TEST_F(WindowComesBackTest, ShowingAMinimizedWindowAgainRestoresIt) {
    auto device = Device::createOffline(host->deviceConfig("peer_comes_back"));
    PreferencesWindowController settings(host->userDefaults(), manager, [] {});
    RunCommandsWindowController editor;
    SendMessageWindowController composer(std::make_shared<testing::SimulatedContactStore>());
    struct Case {
        const char* name;
        std::function<QWidget*()> open;  // shows the window the first time
        std::function<void()> again;     // what shows it once more
    };
    const Case cases[] = {
        {"pairing prompt",
         [&]() -> QWidget* {
             PairingWindowController::show(device, PairingState::incomingRequest);
             auto controller = PairingWindowController::activeWindow(device->id());
             return controller ? controller->window() : nullptr;
         },
         [&] { PairingWindowController::bringToFront(device->id()); }},
        {"about",
         [] {
             AboutWindowController::showAboutWindow();
             return static_cast<QWidget*>(AboutWindowController::controller());
         },
         [] { AboutWindowController::showAboutWindow(); }},
        {"settings",
         [&] {
             settings.showWindow();
             return static_cast<QWidget*>(&settings);
         },
         [&] { settings.showWindow(); }},
        {"run commands editor",
         [&] {
             editor.showWindow();
             return static_cast<QWidget*>(editor.window());
         },
         [&] { editor.showWindow(); }},
        {"sms composer",
         [&] {
             composer.show();
             return static_cast<QWidget*>(&composer);
         },
         [&] { composer.show(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* window = c.open();
        ASSERT_TRUE(window);
        testing::processQtEvents();
        for (const bool maximized : {false, true}) {
            SCOPED_TRACE(maximized ? "maximized" : "normal");
            if (maximized) window->showMaximized();
            window->showMinimized();
            testing::processQtEvents();
            ASSERT_TRUE(window->isMinimized());
            c.again();
            testing::processQtEvents();
            EXPECT_FALSE(window->isMinimized());
            EXPECT_TRUE(window->isVisible());
            EXPECT_EQ(window->isMaximized(), maximized);
        }
        window->close();
        testing::processQtEvents();
    }
}

}  // namespace
}  // namespace orbilane
