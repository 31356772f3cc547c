// Each state of the run-command editor drawn on the test X server, read back from the server and
// saved as build/screenshots/run-commands-*.png for a person to look at. A test fails when the
// window crashes, is not drawn, has the wrong size or is nearly empty.

#include "ScreenshotSupport.h"
#include "UI/Controllers/RunCommandsWindowController.h"
#include "UiTestSupport.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QScreen>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace orbilane {
namespace {

class FixedList final : public RunCommandsWindowControllerDelegate {
public:
    explicit FixedList(std::vector<RunCommand> commands) : commands_(std::move(commands)) {}
    std::optional<std::vector<RunCommand>> getLocalCommands() override { return commands_; }
    void saveLocalCommands(const std::vector<RunCommand>& commands) override { commands_ = commands; }

private:
    std::vector<RunCommand> commands_;
};

const std::vector<RunCommand> someCommands = {
    {"0B5E6A40-1C1B-4C9B-9D43-6F1D7C1E2A10", "Lock screen", "loginctl lock-session"},
    {"5D1C7E22-96A4-4F3C-8E1F-2B7C9A0D4E55", "Suspend",
     "systemctl suspend && notify-send 'Suspended from the phone' --icon=system-suspend --urgency=low"},
    {"A4E7B1C3-2D5F-4A6B-8C9D-0E1F2A3B4C5D", "Toggle mute", "pactl set-sink-mute @DEFAULT_SINK@ toggle"},
};

struct RunCommandsShot {
    const char* name;
    std::vector<RunCommand> commands;
    std::function<void(RunCommandsWindowController&)> step;
    // Texts, cards and buttons; the empty list's view has least, and a window that is not drawn
    // has next to nothing.
    double minimumDetail = 0.02;
};

class RunCommandsWindowScreenshotTest : public ::testing::TestWithParam<RunCommandsShot> {
protected:
    void SetUp() override {
        if (!testing::screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
    }
};

TEST_P(RunCommandsWindowScreenshotTest, IsDrawnAtItsSize) {
    const auto& param = GetParam();
    auto delegate = std::make_shared<FixedList>(param.commands);
    auto controller = std::make_unique<RunCommandsWindowController>();
    controller->setDelegate(delegate);
    controller->showWindow();
    QMainWindow& window = *controller->window();
    QImage image = testing::grabFromServer(window);
    ASSERT_FALSE(image.isNull()) << "the window was never drawn";
    if (param.step) param.step(*controller);
    const QSize size(RunCommandsWindowController::windowWidth, RunCommandsWindowController::windowHeight);
    if (param.step) image = testing::grabFromServer(window);
    EXPECT_EQ(image.size(), size * window.devicePixelRatio());
    const auto path = testing::saveScreenshot(image, std::string("run-commands-") + param.name);
    std::printf("screenshot: %s\n", path.c_str());
    EXPECT_GT(testing::detailShare(image), param.minimumDetail) << path;
    controller.reset();
    testing::processQtEvents();
}

INSTANTIATE_TEST_SUITE_P(
    RunCommands, RunCommandsWindowScreenshotTest,
    ::testing::Values(RunCommandsShot{"empty", {}, nullptr, 0.006}, RunCommandsShot{"list", someCommands, nullptr},
                      RunCommandsShot{"adding", someCommands,
                                     [](RunCommandsWindowController& c) {
                                         c.addCommand();
                                         c.nameField()->setText("Open notes");
                                     }},
                      RunCommandsShot{"editing", someCommands, [](RunCommandsWindowController& c) { c.editCommand(1); }},
                      RunCommandsShot{"blank", someCommands,
                                     [](RunCommandsWindowController& c) {
                                         c.addCommand();
                                         c.nameField()->setText("   ");
                                         c.saveCommand();
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orbilane
