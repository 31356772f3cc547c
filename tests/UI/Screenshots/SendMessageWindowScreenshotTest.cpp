// The SMS compose window drawn on the test X server in its three looks (empty, with
// recipients, number menu open), saved as build/screenshots/send-message-*.png. A test fails
// when the window crashes, is not drawn or is nearly empty.

#include "ManualMainQueue.h"
#include "ScreenshotSupport.h"
#include "SimulatedContactStore.h"
#include "UI/Controllers/SendMessageWindowController.h"
#include "UI/QtMainQueue.h"
#include "UI/Views/TokenField.h"
#include "UiTestSupport.h"

#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

namespace orbilane {
namespace {

class SendMessageWindowScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::screenshotDisplayAvailable()) GTEST_SKIP() << "no test X server (ORBILANE_TEST_DISPLAY)";
        store->contacts = {
            {"1", "Danny O'Brien", {{"mobile", "(555) 0105"}, {"work", "555 0106"}, {"home", "555 0107"}}},
            {"2", "Ann Smith", {{"", "555-0101"}}}};
        window = std::make_unique<SendMessageWindowController>(store);
        window->clear();
    }
    void TearDown() override {
        window.reset();
        testing::processQtEvents();
    }
    void fill() {
        const std::string dash = ContactPhoneNumber::delimiter;
        window->model().tokens = {window->model().tokenForEditing("Danny O'Brien" + dash + "555 0106"),
                                  window->model().tokenForEditing("Ann Smith" + dash + "555-0101"),
                                  std::string("+1 555 0100")};
        window->toInput()->refresh();
        window->bodyInput()->setPlainText("Running ten minutes late, save me a seat!");
    }
    void check(QWidget& widget, const char* name, double minimumDetail) {
        const QImage image = testing::grabFromServer(widget);
        ASSERT_FALSE(image.isNull()) << "never drawn";
        const auto path = testing::saveScreenshot(image, std::string("send-message-") + name);
        std::printf("screenshot: %s\n", path.c_str());
        EXPECT_GT(testing::detailShare(image), minimumDetail) << path;
    }

    std::shared_ptr<QtMainQueue> main =
        std::make_shared<QtMainQueue>([] { return MainQueue::Clock::time_point(std::chrono::hours(1000)); });
    testing::ScopedMainQueue scope{main};
    std::shared_ptr<testing::SimulatedContactStore> store = std::make_shared<testing::SimulatedContactStore>();
    std::unique_ptr<SendMessageWindowController> window;
};

TEST_F(SendMessageWindowScreenshotTest, Empty) { check(*window, "empty", 0.01); }

TEST_F(SendMessageWindowScreenshotTest, WithRecipients) {
    fill();
    check(*window, "tokens", 0.03);
    EXPECT_TRUE(window->sendButton()->isEnabled());
}

TEST_F(SendMessageWindowScreenshotTest, NumberMenuOpen) {
    fill();
    check(*window, "before-menu", 0.03);
    std::unique_ptr<QMenu> menu(window->toInput()->numberMenu(0));
    ASSERT_TRUE(menu);
    menu->popup(window->toInput()->chips()[0]->mapToGlobal(QPoint(0, window->toInput()->chips()[0]->height())));
    check(*menu, "menu", 0.05);
    menu->close();
}

}  // namespace
}  // namespace orbilane
