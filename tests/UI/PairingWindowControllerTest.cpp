// Pairing windows driven by the real device manager and devices over wire-less links, on the
// virtual clock: requests in both directions to success, failure and time-out; accept, decline
// and cancel reaching the links; one window per device; the close rule; sizes; and the two
// mends: replacing a window never withdraws the live request, and decline and cancel always
// close, also once the device is gone.

#include "UI/Controllers/PairingWindowController.h"

#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/DeviceTestSupport.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "Services/UserNotificationManager.h"
#include "SimulatedUserNotificationCenter.h"
#include "UI/Controllers/PairingInterfaceController.h"
#include "UI/Controllers/PairingViewModel.h"
#include "UI/Views/PairingView.h"
#include "UI/Views/PairingWindow.h"
#include "UiTestSupport.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::FakeLink;
using Kind = Connection::TransportKind;

// What the application does when the device manager reports a peer's request.
struct OpensWindowOnRequest : DeviceManagerDelegate {
    std::shared_ptr<PairingInterfaceController> windows;
    void deviceManagerDidChangeDeviceState(DeviceManager&, const std::shared_ptr<Device>&) override {}
    void deviceManagerDidReceivePairingRequest(DeviceManager&, const PairingRequest&,
                                               const std::shared_ptr<Device>& device) override {
        windows->showPairingWindow(device);
    }
};

class PairingWindowControllerTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    testing::LogCapture logs;
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<OpensWindowOnRequest> application = std::make_shared<OpensWindowOnRequest>();
    std::shared_ptr<testing::SimulatedUserNotificationCenter> center =
        std::make_shared<testing::SimulatedUserNotificationCenter>();
    std::shared_ptr<PairingInterfaceController> presenter = std::make_shared<PairingInterfaceController>(center);
    std::shared_ptr<ConnectionProvider> lanProvider = ConnectionProvider::create(host);
    testing::Peer peer;

    PairingWindowControllerTest() {
        services->setConfiguration(host);
        application->windows = presenter;
        manager->setDelegate(application);
        manager->setPairingWindowPresenter(presenter);
    }

    void TearDown() override {
        closeAllWindows();
        queue->runPending();
        lanProvider->dispose();
    }

    static void closeAllWindows() {
        auto open = PairingWindowController::activeWindows();
        for (auto& [id, controller] : open) controller->close();
        testing::processQtEvents();
    }

    // A LAN link from `from`, handed to the device manager as the transport would.
    std::shared_ptr<FakeLink> deliver(const testing::Peer& from) {
        auto link = FakeLink::open(host, from.identity(), Kind::lan, from.certificate());
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*lanProvider, link);
        queue->runPending();
        return link;
    }

    static std::shared_ptr<PairingWindowController> window(const std::string& id) {
        return PairingWindowController::activeWindow(id);
    }
    std::shared_ptr<PairingWindowController> window() const { return window(peer.id()); }
    std::optional<PairingState> state() const { return PairingWindowController::state(peer.id()); }

    static void press(PairingWindowController& controller, const char* button) {
        auto* widget = controller.window()->view()->findChild<QPushButton*>(QString::fromLatin1(button));
        ASSERT_TRUE(widget) << button;
        ASSERT_TRUE(widget->isVisible()) << button;
        QTest::mouseClick(widget, Qt::LeftButton);
    }

    // The "pair" flags of the pair packets our side sent on the link, in order.
    static std::vector<bool> pairAnswers(const FakeLink& link) {
        std::vector<bool> flags;
        for (const auto& entry : link.sent) {
            if (entry.packet.type != PairPacket::type) continue;
            flags.push_back(PairPacket::getPairFlag(entry.packet).valueOr(false));
        }
        return flags;
    }

    // The peer asks to pair; the application opens the window from the device manager's notice.
    void peerRequests(FakeLink& link) {
        link.receivePair(true);
        queue->runPending();
    }
};

// ---- The state machine, end to end

enum class Direction { outgoing, incoming };
enum class Event { userAcceptsOrPeerAccepts, peerDeclinesOrWithdraws, peerWithdrawsAt24s, noAnswerFor26s, malformedAnswer };

struct FlowCase {
    const char* name;
    Direction direction;
    Event event;
    PairingState result;
};

class PairingWindowFlowTest : public PairingWindowControllerTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(PairingWindowFlowTest, RequestsEndInTheirResultAndOnlySuccessClosesByItself) {
    const auto& param = GetParam();
    auto link = deliver(peer);
    auto device = manager->device(peer.id());
    ASSERT_TRUE(device);

    if (param.direction == Direction::outgoing) {
        device->requestPairing();
        PairingWindowController::show(device, PairingState::outgoingRequest);
    } else {
        peerRequests(*link);
    }
    queue->runPending();
    ASSERT_TRUE(window());
    EXPECT_EQ(state(), param.direction == Direction::outgoing ? PairingState::outgoingRequest
                                                             : PairingState::incomingRequest);
    EXPECT_EQ(window()->viewModel().verificationCode(), link->verificationCode());
    EXPECT_TRUE(window()->viewModel().verificationCode());
    const auto sentBefore = pairAnswers(*link).size();

    switch (param.event) {
        case Event::userAcceptsOrPeerAccepts:
            if (param.direction == Direction::incoming) {
                press(*window(), "acceptButton");
                EXPECT_EQ(state(), PairingState::incomingRequest) << "accepting waits for the result";
            } else {
                link->receivePair(true);
            }
            break;
        case Event::peerDeclinesOrWithdraws: link->receivePair(false); break;
        case Event::peerWithdrawsAt24s:
            // The peer's own time-out, a little shorter than ours as seen from here.
            queue->advance(24s);
            link->receivePair(false);
            break;
        case Event::noAnswerFor26s: queue->advance(26s); break;
        case Event::malformedAnswer: {
            DataPacket bad(std::string(PairPacket::type), Json{{"pair", "maybe"}});
            link->handle(bad);
            break;
        }
    }
    queue->runPending();
    ASSERT_TRUE(window());
    EXPECT_EQ(state(), param.result);
    EXPECT_EQ(window()->window()->size(), PairingWindow::sizeFor(param.result));
    // A peer's request has its notification while it waits for the user, and no longer.
    const std::string notice = PairingInterfaceController::notificationIdentifier(peer.id());
    if (param.direction == Direction::incoming) {
        ASSERT_EQ(center->requests.size(), 1u);
        EXPECT_EQ(center->requests.front().identifier, notice);
        EXPECT_FALSE(center->isDelivered(notice));
    } else {
        EXPECT_TRUE(center->requests.empty());
    }
    const auto sentAtResult = pairAnswers(*link).size();

    // Success goes by itself after 2 s; a failure waits for "Close".
    queue->advance(1999ms);
    ASSERT_TRUE(window());
    queue->advance(1ms);
    if (param.result == PairingState::success) {
        EXPECT_FALSE(window());
    } else {
        ASSERT_TRUE(window());
        press(*window(), "closeButton");
        EXPECT_FALSE(window());
    }
    // Closing in a result state withdraws nothing.
    EXPECT_EQ(pairAnswers(*link).size(), sentAtResult);
    if (param.event == Event::userAcceptsOrPeerAccepts && param.direction == Direction::incoming) {
        EXPECT_EQ(pairAnswers(*link), (std::vector<bool>{true}));
        EXPECT_EQ(sentBefore, 0u);
    }
}

// Test names in CTest come from the case name, not the bytes of the case.
void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Pairing, PairingWindowFlowTest,
    ::testing::Values(
        FlowCase{"OutgoingAccepted", Direction::outgoing, Event::userAcceptsOrPeerAccepts, PairingState::success},
        FlowCase{"OutgoingDeclined", Direction::outgoing, Event::peerDeclinesOrWithdraws, PairingState::failed},
        FlowCase{"OutgoingMalformedAnswer", Direction::outgoing, Event::malformedAnswer, PairingState::failed},
        FlowCase{"OutgoingTimedOut", Direction::outgoing, Event::noAnswerFor26s, PairingState::timeout},
        FlowCase{"IncomingAccepted", Direction::incoming, Event::userAcceptsOrPeerAccepts, PairingState::success},
        FlowCase{"IncomingWithdrawn", Direction::incoming, Event::peerDeclinesOrWithdraws, PairingState::failed},
        FlowCase{"IncomingLapsedAtThePeer", Direction::incoming, Event::peerWithdrawsAt24s, PairingState::timeout},
        FlowCase{"IncomingTimedOut", Direction::incoming, Event::noAnswerFor26s, PairingState::timeout}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A peer's request while the user is busy elsewhere

// The notification of a peer's request names the device; clicking it brings the prompt forward
// with the keyboard, and Return then accepts. (That the prompt shows without taking the
// keyboard is checked on the test X server: this platform activates every window it shows.)
TEST_F(PairingWindowControllerTest, APeersRequestPostsANotificationThatOpensThePrompt) {
    auto link = deliver(peer);
    peerRequests(*link);
    ASSERT_TRUE(window());
    auto* prompt = window()->window();
    EXPECT_TRUE(prompt->testAttribute(Qt::WA_ShowWithoutActivating));

    const std::string notice = PairingInterfaceController::notificationIdentifier(peer.id());
    auto delivered = center->delivered(notice);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->request.title, "Phone wants to pair");
    EXPECT_EQ(delivered->request.userInfo.value("deviceId", ""), peer.id());
    const char* handlerKey = UserNotificationManager::key(UserNotificationManager::Property::actionHandlerClass);
    EXPECT_EQ(delivered->request.userInfo.value(handlerKey, ""), PairingInterfaceController::handlerName);

    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    PairingInterfaceController::handleNotificationResponse(
        {*delivered, UserNotificationResponse::defaultActionIdentifier, std::nullopt});
    ASSERT_TRUE(QTest::qWaitForWindowActive(prompt));
    EXPECT_EQ(QApplication::activeWindow(), prompt);
    // A notification of a window already gone opens nothing.
    UserNotificationResponse stale{*delivered, UserNotificationResponse::defaultActionIdentifier, std::nullopt};
    stale.notification.request.userInfo["deviceId"] = "gone";
    PairingInterfaceController::handleNotificationResponse(stale);
    EXPECT_EQ(QApplication::activeWindow(), prompt);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    queue->runPending();
    EXPECT_EQ(pairAnswers(*link), (std::vector<bool>{true}));
    EXPECT_EQ(state(), PairingState::success);
    EXPECT_FALSE(center->isDelivered(notice)) << "an answered request leaves no notification";
}

// The user's own request comes from one of our windows: that prompt takes the keyboard.
TEST_F(PairingWindowControllerTest, TheUsersOwnRequestTakesTheKeyboardAndPostsNothing) {
    auto link = deliver(peer);
    auto device = manager->device(peer.id());
    device->requestPairing();
    PairingWindowController::show(device, PairingState::outgoingRequest);
    ASSERT_TRUE(window());
    EXPECT_TRUE(QTest::qWaitForWindowActive(window()->window()));
    EXPECT_TRUE(center->requests.empty());
}

// ---- Answers reaching the links

TEST_F(PairingWindowControllerTest, DeclineAndCancelWithdrawOnceAndClose) {
    auto link = deliver(peer);
    auto device = manager->device(peer.id());

    peerRequests(*link);
    ASSERT_EQ(state(), PairingState::incomingRequest);
    const std::string notice = PairingInterfaceController::notificationIdentifier(peer.id());
    EXPECT_TRUE(center->isDelivered(notice));
    press(*window(), "declineButton");
    EXPECT_FALSE(window());
    EXPECT_FALSE(center->isDelivered(notice));
    queue->runPending();
    EXPECT_EQ(pairAnswers(*link), (std::vector<bool>{false})) << "declined once, not again by closing";
    EXPECT_EQ(link->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_TRUE(logs.contains("ui", "Pairing window: user declined pairing for Phone"));

    link->sent.clear();
    device->requestPairing();
    PairingWindowController::show(device, PairingState::outgoingRequest);
    ASSERT_EQ(pairAnswers(*link), (std::vector<bool>{true}));
    QTest::keyClick(window()->window(), Qt::Key_Escape);
    EXPECT_FALSE(window());
    queue->runPending();
    EXPECT_EQ(pairAnswers(*link), (std::vector<bool>{true, false}));
    EXPECT_EQ(link->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_TRUE(logs.contains("ui", "Pairing window: user cancelled pairing for Phone"));
    queue->advance(30s);
    EXPECT_EQ(pairAnswers(*link).size(), 2u) << "no time-out of a withdrawn request";
}

TEST_F(PairingWindowControllerTest, ClosingAnUnansweredRequestWithdrawsIt) {
    auto link = deliver(peer);
    peerRequests(*link);
    ASSERT_TRUE(window());
    // The desktop closes the window (there is no close button; a window manager may still).
    window()->window()->close();
    EXPECT_FALSE(window());
    EXPECT_EQ(pairAnswers(*link), (std::vector<bool>{false}));
    EXPECT_TRUE(logs.contains("ui", "Pairing window closed while pairing in progress - cancelling"));

    // The device manager closing it on a failed result: the same rule. (The peer asks again
    // once the hold-off after a request that ended unpaired is over.)
    link->sent.clear();
    queue->advance(LinkPairing::requestHoldOff);
    peerRequests(*link);
    ASSERT_TRUE(window());
    presenter->updatePairingUI(peer.id(), false);
    EXPECT_TRUE(window()) << "posted, not at once";
    queue->runPending();
    EXPECT_FALSE(window());
    EXPECT_EQ(pairAnswers(*link), (std::vector<bool>{false}));
}

TEST_F(PairingWindowControllerTest, ThePresenterMovesOnlyAnOpenWindow) {
    EXPECT_FALSE(presenter->pairingWindowState("nobody"));
    presenter->updatePairingWindowState("nobody", PairingState::failed);
    presenter->updatePairingUI("nobody", true);
    queue->runPending();
    EXPECT_TRUE(PairingWindowController::activeWindows().empty());

    auto device = Device::createOffline(host->deviceConfig(peer.id()));
    PairingWindowController::show(device, PairingState::outgoingRequest);
    presenter->updatePairingWindowState(peer.id(), PairingState::timeout);
    EXPECT_EQ(presenter->pairingWindowState(peer.id()), PairingState::timeout);
    presenter->updatePairingUI(peer.id(), true);
    queue->runPending();
    EXPECT_EQ(state(), PairingState::success);
}

// ---- One window per device, and replacing it

TEST_F(PairingWindowControllerTest, OneWindowPerDeviceAndEachDeviceItsOwn) {
    testing::Peer other;
    other.name = "Tablet";
    auto first = Device::createOffline(host->deviceConfig(peer.id()));
    auto second = Device::createOffline(host->deviceConfig(other.id()));
    PairingWindowController::show(first, PairingState::outgoingRequest);
    auto replaced = window();
    QPointer<PairingWindow> replacedWindow = replaced->window();
    PairingWindowController::show(first, PairingState::incomingRequest);
    PairingWindowController::show(second, PairingState::outgoingRequest);

    EXPECT_EQ(PairingWindowController::activeWindows().size(), 2u);
    EXPECT_NE(window(), replaced);
    EXPECT_EQ(state(), PairingState::incomingRequest);
    EXPECT_EQ(PairingWindowController::state(other.id()), PairingState::outgoingRequest);
    EXPECT_FALSE(replacedWindow->isVisible());
    replaced.reset();
    testing::processQtEvents();
    EXPECT_FALSE(replacedWindow) << "the replaced window is released";
    EXPECT_TRUE(window()->window()->isVisible());
}

TEST_F(PairingWindowControllerTest, APeerAskingAgainKeepsItsNewRequest) {
    // The peer drops off during its request and comes back within 15 s on a new link: the
    // window of the first request is stale, and on its way out it must not decline the new
    // request.
    auto lost = deliver(peer);
    peerRequests(*lost);
    auto stale = window();
    ASSERT_TRUE(stale);
    lost->close();
    queue->runPending();
    auto link = deliver(peer);
    ASSERT_EQ(manager->device(peer.id())->connections(), std::vector<std::shared_ptr<Connection>>{link});
    EXPECT_EQ(window(), stale) << "the window keeps its request state while the device is away";

    peerRequests(*link);
    ASSERT_TRUE(window());
    EXPECT_NE(window(), stale);
    EXPECT_EQ(state(), PairingState::incomingRequest);
    EXPECT_TRUE(pairAnswers(*link).empty());
    EXPECT_EQ(link->pairingStatus(), PairingStatus::RequestedByPeer);

    press(*window(), "acceptButton");
    queue->runPending();
    EXPECT_EQ(pairAnswers(*link), (std::vector<bool>{true}));
    EXPECT_EQ(state(), PairingState::success);
}

TEST_F(PairingWindowControllerTest, AskingToPairAgainKeepsThePendingRequest) {
    auto link = deliver(peer);
    auto device = manager->device(peer.id());
    device->requestPairing();
    PairingWindowController::show(device, PairingState::outgoingRequest);
    device->requestPairing();
    PairingWindowController::show(device, PairingState::outgoingRequest);
    queue->runPending();
    EXPECT_EQ(link->pairingStatus(), PairingStatus::Requested);
    const auto answers = pairAnswers(*link);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), false), 0);

    link->receivePair(true);
    queue->runPending();
    EXPECT_EQ(state(), PairingState::success);
}

// ---- A device that went away

TEST_F(PairingWindowControllerTest, WithoutTheDeviceDeclineAndCancelStillClose) {
    for (const auto& [stateAtOpen, button] : std::vector<std::pair<PairingState, const char*>>{
             {PairingState::incomingRequest, "declineButton"}, {PairingState::outgoingRequest, "cancelButton"}}) {
        auto device = Device::createOffline(host->deviceConfig(peer.id()));
        PairingWindowController::show(device, stateAtOpen);
        std::weak_ptr<Device> gone = device;
        device.reset();
        ASSERT_TRUE(gone.expired());
        ASSERT_TRUE(window());

        if (stateAtOpen == PairingState::incomingRequest) {
            press(*window(), "acceptButton");
            EXPECT_TRUE(window()) << "accepting needs the device";
        }
        press(*window(), button);
        EXPECT_FALSE(window()) << button;
    }
}

// ---- Sizes, place and the first link

TEST_F(PairingWindowControllerTest, RequestAndResultSizesCentredOnTheScreen) {
    auto device = Device::createOffline(host->deviceConfig(peer.id()));
    PairingWindowController::show(device, PairingState::incomingRequest);
    auto* shown = window()->window();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(shown->size(), QSize(340, 480));
    EXPECT_EQ(shown->minimumSize(), shown->maximumSize());
    EXPECT_EQ(shown->geometry().center(), available.center());
    EXPECT_TRUE(shown->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(shown->windowFlags() & Qt::WindowCloseButtonHint);
    // The title bar names the device, as one line of plain text.
    EXPECT_EQ(shown->windowTitle(),
              QStringLiteral("Pairing with %1 — Orbilane").arg(QString::fromStdString(device->name())));

    PairingWindowController::updateState(peer.id(), PairingState::failed);
    EXPECT_EQ(shown->size(), QSize(340, 480)) << "resized after the change has been applied";
    queue->runPending();
    EXPECT_EQ(shown->size(), QSize(300, 380));
    EXPECT_EQ(shown->minimumSize(), shown->maximumSize());
    EXPECT_EQ(shown->geometry().center(), available.center());
}

TEST_F(PairingWindowControllerTest, CodeAndVersionComeFromTheFirstLink) {
    auto first = deliver(peer);
    auto device = manager->device(peer.id());
    auto second = FakeLink::open(host, peer.identity(), Kind::relay, peer.certificate());
    queue->runPending();
    device->addConnection(second);
    queue->runPending();
    ASSERT_EQ(device->connections().size(), 2u);

    second->receivePair(true);
    queue->runPending();
    ASSERT_TRUE(window());
    // The request came on the second link, so only that one has a code; the window still
    // reads the first.
    ASSERT_TRUE(second->verificationCode());
    EXPECT_NE(first->verificationCode(), second->verificationCode());
    EXPECT_EQ(window()->viewModel().verificationCode(), first->verificationCode());
    EXPECT_EQ(window()->viewModel().peerProtocolVersion(), first->peerProtocolVersion());
    EXPECT_EQ(window()->viewModel().deviceName(), "Phone");
    EXPECT_EQ(window()->viewModel().deviceType(), DeviceType::Phone);

    // An offline device has no link: no code and no version.
    auto offline = Device::createOffline(host->deviceConfig("offline-device"));
    PairingViewModel model(offline, PairingState::outgoingRequest);
    EXPECT_FALSE(model.verificationCode());
    EXPECT_FALSE(model.peerProtocolVersion());
    EXPECT_EQ(model.device(), offline);
}

}  // namespace
}  // namespace orbilane
