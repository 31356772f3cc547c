// The share sheet drawn on the test X server, read back and saved as
// build/screenshots/share-sheet-*.png for a person to look at: no devices, five idle ones,
// every status at once, and a bubble under the pointer.

#include "OrbilaneShare/ShareSheetView.h"
#include "ScreenshotSupport.h"
#include "UiTestSupport.h"
#include "fakes/ManualMainQueue.h"

#include <QEnterEvent>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using Status = DeviceTransferStatus;
using Entries = std::vector<std::map<std::string, std::string>>;

const Entries fiveDevices = {
    {{"id", "1"}, {"name", "Pixel 8 Pro"}, {"type", "phone"}},
    {{"id", "2"}, {"name", "Galaxy Tab S9"}, {"type", "tablet"}},
    {{"id", "3"}, {"name", "Workstation in the study upstairs"}, {"type", "desktop"}},
    {{"id", "4"}, {"name", "ThinkPad"}, {"type", "laptop"}},
    {{"id", "5"}, {"name", "Living room"}, {"type", "tv"}},
};

struct SheetCase {
    const char* name;
    Entries entries;
    // Sets statuses and moves the clock, with the view shown.
    std::function<void(ShareViewModel&, ShareSheetView&, testing::ManualMainQueue&)> step;
    double minimumDetail = 0.02;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const SheetCase& sheetCase, std::ostream* out) { *out << sheetCase.name; }

class ShareSheetScreenshotTest : public ::testing::TestWithParam<SheetCase> {
protected:
    void SetUp() override {
        if (!testing::screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
    }
};

TEST_P(ShareSheetScreenshotTest, IsDrawnAtItsSize) {
    const auto& param = GetParam();
    auto queue = std::make_shared<testing::ManualMainQueue>();
    ShareViewModel model(param.entries.size());
    auto view = std::make_unique<ShareSheetView>(param.entries, model, queue, ShareSheetView::Callbacks{});
    view->present();
    QImage image = testing::grabFromServer(*view);
    ASSERT_FALSE(image.isNull()) << "the sheet was never drawn";
    if (param.step) {
        param.step(model, *view, *queue);
        image = testing::grabFromServer(*view);
    }
    EXPECT_EQ(image.size(), QSize(sheetWidth, sheetHeight(param.entries.size())) * view->devicePixelRatio());
    const auto path = testing::saveScreenshot(image, std::string("share-sheet-") + param.name);
    std::printf("screenshot: %s\n", path.c_str());
    EXPECT_GT(testing::detailShare(image), param.minimumDetail) << path;
    view.reset();
    testing::processQtEvents();
}

INSTANTIATE_TEST_SUITE_P(
    ShareSheet, ShareSheetScreenshotTest,
    ::testing::Values(
        SheetCase{"empty", {}, nullptr, 0.01}, SheetCase{"five-idle", fiveDevices, nullptr},
        SheetCase{"mixed",
                  fiveDevices,
                  [](ShareViewModel& model, ShareSheetView&, testing::ManualMainQueue& queue) {
                      // Sent long ago (steady green), failed just now (red flash), one on its
                      // way at the low of its pulse, one sent just now (green flash).
                      model.setStatus(0, Status::sent);
                      queue.advance(2s);
                      model.setStatus(1, Status::transferring);
                      model.setStatus(3, Status::transferring);
                      queue.advance(500ms);
                      model.setStatus(2, Status::failed);
                      model.setStatus(3, Status::sent);
                      queue.advance(300ms);
                  }},
        SheetCase{"hovered", fiveDevices,
                  [](ShareViewModel&, ShareSheetView& view, testing::ManualMainQueue&) {
                      QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
                      QCoreApplication::sendEvent(view.bubble(1), &enter);
                  }}),
    [](const ::testing::TestParamInfo<SheetCase>& info) { return testing::testNameOf(info.param.name); });

}  // namespace
}  // namespace orbilane
