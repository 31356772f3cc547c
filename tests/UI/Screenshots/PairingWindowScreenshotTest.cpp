// Each pairing window state drawn on the test X server, read back from the server and saved
// as build/screenshots/pairing-*.png for a person to look at. A test fails when the window
// crashes, is not drawn, has the wrong size or is nearly empty.

#include "ScreenshotSupport.h"
#include "UI/Controllers/PairingViewModel.h"
#include "UI/QtMainQueue.h"
#include "UI/Views/PairingView.h"
#include "UI/Views/PairingWindow.h"
#include "UiTestSupport.h"
#include "ManualMainQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace orbilane {
namespace {

struct ScreenshotCase {
    const char* name;
    PairingState state;
    std::string deviceName;
    DeviceType type;
    std::optional<std::string> code;
    std::optional<std::uint64_t> version;
};

class PairingWindowScreenshotTest : public ::testing::TestWithParam<ScreenshotCase> {
protected:
    void SetUp() override {
        if (!testing::screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
    }
    // The programs' own queue, on a clock that never moves: nothing closes while we look.
    std::shared_ptr<QtMainQueue> main =
        std::make_shared<QtMainQueue>([] { return MainQueue::Clock::time_point(std::chrono::hours(1000)); });
    testing::ScopedMainQueue scope{main};
};

TEST_P(PairingWindowScreenshotTest, IsDrawnAtItsSize) {
    const auto& param = GetParam();
    PairingViewModel model(param.state, param.deviceName, param.type, param.code, param.version);
    auto window = std::make_unique<PairingWindow>(&model);
    const QSize size = PairingWindow::sizeFor(param.state);
    window->setFixedSize(size);

    const QImage image = testing::grabFromServer(*window);
    ASSERT_FALSE(image.isNull()) << "the window was never drawn";
    const auto path = testing::saveScreenshot(image, std::string("pairing-") + param.name);
    std::printf("screenshot: %s\n", path.c_str());
    EXPECT_EQ(image.size(), size * window->devicePixelRatio());
    // Texts, the code and the buttons make a tenth or more of a drawn window; an empty or
    // uniformly filled one has next to nothing.
    EXPECT_GT(testing::detailShare(image), 0.03) << path;
    window->close();
    window.reset();
    testing::processQtEvents();
}

INSTANTIATE_TEST_SUITE_P(
    Pairing, PairingWindowScreenshotTest,
    ::testing::Values(
        ScreenshotCase{"outgoing", PairingState::outgoingRequest, "Pixel 8", DeviceType::Phone, "4F1C 93A0", 8},
        ScreenshotCase{"incoming", PairingState::incomingRequest, "Galaxy Tab S9", DeviceType::Tablet, "4F1C 93A0", 8},
        ScreenshotCase{"incoming-older-protocol", PairingState::incomingRequest, "Old Phone", DeviceType::Phone,
                       "0B7E D215", 7},
        ScreenshotCase{"incoming-manual-newer-protocol", PairingState::incomingRequest,
                       "Workstation with a rather long name", DeviceType::Desktop, std::nullopt, 9},
        ScreenshotCase{"success", PairingState::success, "Pixel 8", DeviceType::Phone, "4F1C 93A0", 8},
        ScreenshotCase{"failed", PairingState::failed, "ThinkPad", DeviceType::Laptop, "4F1C 93A0", 8},
        ScreenshotCase{"timeout", PairingState::timeout, "Living Room TV", DeviceType::TV, "4F1C 93A0", 8}),
    [](const auto& info) { return testing::testNameOf(info.param.name); });

}  // namespace
}  // namespace orbilane
