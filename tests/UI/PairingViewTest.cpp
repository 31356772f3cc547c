// The pairing view over a view model made from values: texts, content and buttons per state,
// the protocol-version warnings, the manual-verification notice, keys, and the automatic close
// 2 s after success on the virtual clock. Also the view model's change signals.

#include "UI/Views/PairingView.h"

#include "ManualMainQueue.h"
#include "UI/Controllers/PairingViewModel.h"
#include "UI/Views/ElidedLabel.h"
#include "UI/Views/PairingWindow.h"
#include "UiTestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> allButtons = {"acceptButton", "declineButton", "cancelButton", "doneButton",
                                             "closeButton"};
const std::vector<std::string> allContent = {"codeContent", "successContent", "errorContent"};

class PairingViewTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::ManualMainQueue> main = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scope{main};
    std::unique_ptr<PairingViewModel> model;
    std::unique_ptr<PairingWindow> window;
    std::vector<std::string> calls;

    void TearDown() override {
        window.reset();
        model.reset();
        testing::processQtEvents();
    }

    PairingView& open(PairingState state, std::string name = "Pixel 8",
                      std::optional<std::string> code = std::string("1A2B 3C4D"),
                      std::optional<std::uint64_t> version = 8, DeviceType type = DeviceType::Phone) {
        model = std::make_unique<PairingViewModel>(state, std::move(name), type, std::move(code), version);
        model->onAccept = [this] { calls.push_back("accept"); };
        model->onDecline = [this] { calls.push_back("decline"); };
        model->onCancel = [this] { calls.push_back("cancel"); };
        model->onDismiss = [this] { calls.push_back("dismiss"); };
        window = std::make_unique<PairingWindow>(model.get());
        window->setFixedSize(PairingWindow::sizeFor(state));
        window->show();
        testing::processQtEvents();
        return *window->view();
    }

    PairingView& view() const { return *window->view(); }

    template <class T = QWidget>
    T* find(const std::string& name) const {
        auto* widget = view().findChild<T*>(QString::fromStdString(name));
        EXPECT_TRUE(widget) << name;
        return widget;
    }
    bool shown(const std::string& name) const {
        auto* widget = find(name);
        return widget && widget->isVisibleTo(&view());
    }
    // The visible names among `names`, in their order.
    std::vector<std::string> visible(const std::vector<std::string>& names) const {
        std::vector<std::string> result;
        for (const auto& name : names) {
            if (shown(name)) result.push_back(name);
        }
        return result;
    }
    std::string title() const { return find<ElidedLabel>("titleLabel")->text().toStdString(); }
};

// ---- What each state shows

struct StateCase {
    const char* name;
    PairingState state;
    std::string title;
    std::string badge;
    std::string content;
    std::vector<std::string> buttons;
    std::string errorText;
};

class PairingViewStateTest : public PairingViewTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(PairingViewStateTest, ShowsTheStatesTitleBadgeContentAndButtons) {
    const auto& param = GetParam();
    open(param.state);
    EXPECT_EQ(title(), param.title);
    EXPECT_EQ(find("statusIcon")->property("badge").toString().toStdString(), param.badge);
    EXPECT_EQ(visible(allContent), std::vector<std::string>{param.content});
    EXPECT_EQ(visible(allButtons), param.buttons);
    if (!param.errorText.empty()) {
        EXPECT_EQ(find<QLabel>("errorText")->text().toStdString(), param.errorText);
    }
    // Every state offers a way to close the window.
    EXPECT_FALSE(param.buttons.empty());
}

// Test names in CTest come from the case name, not the bytes of the case.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    PairingView, PairingViewStateTest,
    ::testing::Values(
        StateCase{"Outgoing", PairingState::outgoingRequest, "Waiting for Pixel 8", "", "codeContent", {"cancelButton"}, ""},
        StateCase{"Incoming", PairingState::incomingRequest, "Pixel 8 wants to pair", "", "codeContent",
                  {"acceptButton", "declineButton"}, ""},
        StateCase{"Success", PairingState::success, "Pixel 8", "checkmark.circle.fill", "successContent",
                  {"doneButton"}, ""},
        StateCase{"Failed", PairingState::failed, "Pixel 8", "xmark.circle.fill", "errorContent", {"closeButton"},
                  "The peer device rejected this pairing request"},
        StateCase{"Timeout", PairingState::timeout, "Pixel 8", "xmark.circle.fill", "errorContent", {"closeButton"},
                  "The pairing request timed out. Make sure the other device is online and accepting connections"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingViewTest, IncomingRequestPutsAcceptAboveDecline) {
    open(PairingState::incomingRequest);
    EXPECT_LT(find("acceptButton")->mapTo(&view(), QPoint()).y(), find("declineButton")->mapTo(&view(), QPoint()).y());
}

// ---- Code and warnings

struct CodeCase {
    const char* name;
    std::optional<std::string> code;
    std::optional<std::uint64_t> version;
    std::vector<std::string> shown;
};

class PairingViewCodeTest : public PairingViewTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(PairingViewCodeTest, ShowsTheCodeOrTheManualNoticeAndTheProtocolWarnings) {
    const auto& param = GetParam();
    for (auto state : {PairingState::outgoingRequest, PairingState::incomingRequest}) {
        open(state, "Pixel 8", param.code, param.version);
        EXPECT_EQ(visible({"codeBox", "manualVerificationBox", "olderProtocolWarning", "newerProtocolWarning"}),
                  param.shown)
            << toString(state);
        if (param.code) {
            EXPECT_EQ(find<QLabel>("codeLabel")->text().toStdString(), *param.code);
        }
    }
}

// Test names in CTest come from the case name, not the bytes of the case.
void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    PairingView, PairingViewCodeTest,
    ::testing::Values(CodeCase{"CurrentPeer", "1A2B 3C4D", 8, {"codeBox"}},
                      CodeCase{"OlderPeer", "1A2B 3C4D", 7, {"codeBox", "olderProtocolWarning"}},
                      CodeCase{"NewerPeer", "1A2B 3C4D", 9, {"codeBox", "newerProtocolWarning"}},
                      CodeCase{"NoVersion", "1A2B 3C4D", std::nullopt, {"codeBox"}},
                      CodeCase{"NoCode", std::nullopt, 8, {"manualVerificationBox"}},
                      CodeCase{"NoCodeOlderPeer", std::nullopt, 6, {"manualVerificationBox", "olderProtocolWarning"}},
                      CodeCase{"NoCodeNewerPeer", std::nullopt, 12, {"manualVerificationBox", "newerProtocolWarning"}},
                      // Shown exactly as held, whatever it looks like.
                      CodeCase{"UnusualCode", "ab-12", 8, {"codeBox"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingViewTest, WarningTextsAndCodeCaptionAreTheSystemsOwn) {
    open(PairingState::incomingRequest, "Pixel 8", "1A2B 3C4D", 7);
    EXPECT_EQ(find<QLabel>("olderProtocolWarningText")->text().toStdString(),
              "This device uses an older protocol version which may be less secure");
    EXPECT_EQ(find<QLabel>("newerProtocolWarningText")->text().toStdString(),
              "This device uses a newer protocol version that may not be compatible with Orbilane");
    auto* caption = find<QLabel>("codeCaption");
    EXPECT_EQ(caption->text().toStdString(), "Verification Code");
    EXPECT_EQ(caption->font().capitalization(), QFont::AllUppercase);
    EXPECT_TRUE(find<QLabel>("codeLabel")->font().fixedPitch() ||
                find<QLabel>("codeLabel")->font().styleHint() == QFont::Monospace);
}

TEST_F(PairingViewTest, ALongNameStaysOnOneLineCutAtItsEnd) {
    const std::string name = "A very long device name that cannot possibly fit into the pairing window at all";
    open(PairingState::incomingRequest, name);
    auto* label = find<ElidedLabel>("titleLabel");
    EXPECT_EQ(label->text().toStdString(), name + " wants to pair");
    const auto shownText = label->displayedText();
    EXPECT_TRUE(shownText.endsWith(QStringLiteral("…"))) << shownText.toStdString();
    EXPECT_TRUE(shownText.startsWith(QStringLiteral("A very long")));
    EXPECT_LE(label->height(), label->fontMetrics().height() + 2);
    EXPECT_LE(label->mapTo(window.get(), QPoint(label->width(), 0)).x(), window->width());
}

TEST_F(PairingViewTest, DeviceTypeSymbols) {
    const std::map<DeviceType, std::string> symbols = {
        {DeviceType::Unknown, "display"}, {DeviceType::Desktop, "desktopcomputer"},
        {DeviceType::Laptop, "laptopcomputer"}, {DeviceType::Phone, "iphone"},
        {DeviceType::Tablet, "ipad"}, {DeviceType::TV, "tv"}};
    open(PairingState::outgoingRequest);
    for (const auto& [type, symbol] : symbols) {
        model->setDeviceType(type);
        EXPECT_EQ(find("deviceSymbol")->property("symbol").toString().toStdString(), symbol);
    }
}

TEST_F(PairingViewTest, EveryPublishedFieldRedrawsTheView) {
    open(PairingState::incomingRequest, "Pixel 8", std::nullopt, std::nullopt);
    model->setDeviceName("Tab S9");
    EXPECT_EQ(title(), "Tab S9 wants to pair");
    model->setVerificationCode(std::string("0000 FFFF"));
    EXPECT_EQ(visible({"codeBox", "manualVerificationBox"}), std::vector<std::string>{"codeBox"});
    EXPECT_EQ(find<QLabel>("codeLabel")->text().toStdString(), "0000 FFFF");
    model->setPeerProtocolVersion(7);
    EXPECT_TRUE(shown("olderProtocolWarning"));
    model->setState(PairingState::failed);
    EXPECT_EQ(title(), "Tab S9");
    EXPECT_EQ(visible(allButtons), std::vector<std::string>{"closeButton"});
}

// ---- Buttons and keys

struct KeyCase {
    const char* name;
    PairingState state;
    Qt::Key key;
    std::vector<std::string> calls;
};

class PairingViewKeyTest : public PairingViewTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PairingViewKeyTest, KeysAnswerLikeTheirButtons) {
    const auto& param = GetParam();
    open(param.state);
    QTest::keyClick(window.get(), param.key);
    EXPECT_EQ(calls, param.calls);
}

// Test names in CTest come from the case name, not the bytes of the case.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    PairingView, PairingViewKeyTest,
    ::testing::Values(KeyCase{"EscapeCancels", PairingState::outgoingRequest, Qt::Key_Escape, {"cancel"}},
                      KeyCase{"ReturnDoesNothingWhileWaiting", PairingState::outgoingRequest, Qt::Key_Return, {}},
                      KeyCase{"EscapeDeclines", PairingState::incomingRequest, Qt::Key_Escape, {"decline"}},
                      KeyCase{"ReturnAccepts", PairingState::incomingRequest, Qt::Key_Return, {"accept"}},
                      KeyCase{"EnterAccepts", PairingState::incomingRequest, Qt::Key_Enter, {"accept"}},
                      KeyCase{"ReturnIsDone", PairingState::success, Qt::Key_Return, {"dismiss"}},
                      KeyCase{"EscapeDoesNothingAfterSuccess", PairingState::success, Qt::Key_Escape, {}},
                      KeyCase{"ReturnClosesAfterFailure", PairingState::failed, Qt::Key_Return, {"dismiss"}},
                      KeyCase{"ReturnClosesAfterTimeout", PairingState::timeout, Qt::Key_Return, {"dismiss"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingViewTest, KeysReachTheViewFromAFocusedButton) {
    open(PairingState::incomingRequest);
    auto* decline = find<QPushButton>("declineButton");
    QTest::keyClick(decline, Qt::Key_Return);
    QTest::keyClick(decline, Qt::Key_Escape);
    EXPECT_EQ(calls, (std::vector<std::string>{"accept", "decline"}));
}

TEST_F(PairingViewTest, EachButtonCallsItsCallbackAndUnsetCallbacksDoNothing) {
    const std::vector<std::pair<PairingState, std::string>> presses = {
        {PairingState::outgoingRequest, "cancelButton"}, {PairingState::incomingRequest, "acceptButton"},
        {PairingState::incomingRequest, "declineButton"}, {PairingState::success, "doneButton"},
        {PairingState::failed, "closeButton"}};
    for (const auto& [state, button] : presses) {
        open(state);
        QTest::mouseClick(find<QPushButton>(button), Qt::LeftButton);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"cancel", "accept", "decline", "dismiss", "dismiss"}));

    open(PairingState::incomingRequest);
    model->onAccept = nullptr;
    model->onDecline = nullptr;
    QTest::mouseClick(find<QPushButton>("acceptButton"), Qt::LeftButton);
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_EQ(calls.size(), 5u);
}

// ---- Closing by itself after success

TEST_F(PairingViewTest, SuccessDismissesAfterTwoSecondsOnce) {
    open(PairingState::incomingRequest);
    model->setState(PairingState::success);
    EXPECT_TRUE(view().hasPendingAutoClose());
    main->advance(1999ms);
    EXPECT_TRUE(calls.empty());
    main->advance(1ms);
    EXPECT_EQ(calls, std::vector<std::string>{"dismiss"});
    EXPECT_FALSE(view().hasPendingAutoClose());
    main->advance(10s);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(PairingViewTest, LeavingSuccessWithinTwoSecondsKeepsTheWindow) {
    open(PairingState::outgoingRequest);
    model->setState(PairingState::success);
    main->advance(1s);
    model->setState(PairingState::failed);
    EXPECT_FALSE(view().hasPendingAutoClose());
    main->advance(10s);
    EXPECT_TRUE(calls.empty());

    // Back to success: a full 2 s again.
    model->setState(PairingState::success);
    main->advance(1500ms);
    EXPECT_TRUE(calls.empty());
    main->advance(500ms);
    EXPECT_EQ(calls, std::vector<std::string>{"dismiss"});
}

TEST_F(PairingViewTest, AViewThatStartsInSuccessWaitsForTheUser) {
    open(PairingState::success);
    EXPECT_FALSE(view().hasPendingAutoClose());
    main->advance(10s);
    EXPECT_TRUE(calls.empty());
}

TEST_F(PairingViewTest, ClosingTheWindowCancelsThePendingClose) {
    open(PairingState::incomingRequest);
    model->setState(PairingState::success);
    QTest::mouseClick(find<QPushButton>("doneButton"), Qt::LeftButton);
    window->close();
    EXPECT_FALSE(view().hasPendingAutoClose());
    main->advance(10s);
    EXPECT_EQ(calls, std::vector<std::string>{"dismiss"});

    // A view that goes away takes its pending close with it.
    open(PairingState::incomingRequest);
    model->setState(PairingState::success);
    window.reset();
    EXPECT_EQ(main->timerCount(), 0u);
}

// ---- The view model

TEST(PairingViewModelTest, EachFieldSignalsOnlyARealChange) {
    PairingViewModel model(PairingState::outgoingRequest, "Pixel 8", DeviceType::Phone, std::string("1A2B 3C4D"), 8);
    std::vector<std::string> emitted;
    QObject::connect(&model, &PairingViewModel::stateChanged, [&](PairingState state) {
        emitted.push_back(std::string("state:") + toString(state));
    });
    QObject::connect(&model, &PairingViewModel::deviceNameChanged, [&](const std::string& name) {
        emitted.push_back("name:" + name);
    });
    QObject::connect(&model, &PairingViewModel::deviceTypeChanged, [&](DeviceType type) {
        emitted.push_back(std::string("type:") + toString(type));
    });
    QObject::connect(&model, &PairingViewModel::verificationCodeChanged, [&](const std::optional<std::string>& code) {
        emitted.push_back("code:" + code.value_or("none"));
    });
    QObject::connect(&model, &PairingViewModel::peerProtocolVersionChanged,
                     [&](const std::optional<std::uint64_t>& version) {
                         emitted.push_back("version:" + (version ? std::to_string(*version) : std::string("none")));
                     });

    model.setState(PairingState::outgoingRequest);
    model.setDeviceName("Pixel 8");
    model.setDeviceType(DeviceType::Phone);
    model.setVerificationCode(std::string("1A2B 3C4D"));
    model.setPeerProtocolVersion(8);
    EXPECT_TRUE(emitted.empty());

    model.setState(PairingState::success);
    model.setState(PairingState::success);
    model.setDeviceName("Pixel 9");
    model.setDeviceType(DeviceType::Tablet);
    model.setVerificationCode(std::nullopt);
    model.setVerificationCode(std::nullopt);
    model.setPeerProtocolVersion(std::nullopt);
    model.setPeerProtocolVersion(7);
    EXPECT_EQ(emitted, (std::vector<std::string>{"state:success", "name:Pixel 9", "type:tablet", "code:none",
                                                 "version:none", "version:7"}));
    EXPECT_EQ(model.state(), PairingState::success);
    EXPECT_FALSE(model.device());
}

TEST(PairingViewModelTest, ACallbackMayReleaseTheModelThatRunsIt) {
    auto model = std::make_unique<PairingViewModel>(PairingState::success, "Pixel 8", DeviceType::Phone,
                                                    std::nullopt, std::nullopt);
    bool ran = false;
    model->onDismiss = [&] {
        model.reset();
        ran = true;
    };
    model->dismiss();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(model);
}

}  // namespace
}  // namespace orbilane
