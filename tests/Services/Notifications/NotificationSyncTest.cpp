// The reconnection sync on the virtual clock: reconciliation with what is delivered, the sync
// window (3.5 s, then 2.0 s after each packet), the request for all notifications, refresh.

#include "Services/Notifications/NotificationsTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::NotificationsFixture;

class NotificationSyncTest : public NotificationsFixture {
protected:
    // The phone had these notifications shown here before it went away.
    void showAndLeave(const std::vector<std::string>& ids) {
        connect(phone);
        settle();
        for (const auto& id : ids) receive(phone, notification(id));
        link(phone).sent.clear();  // nothing left for the next link to send again
        disconnect(phone);
    }
    std::size_t requestsSent() { return sentOfType(phone, "kdeconnect.notification.request").size(); }

    testing::Peer phone = testing::notificationPhone();
};

TEST_F(NotificationSyncTest, AfterAReconnectionWhatThePhoneNoLongerSendsIsWithdrawn) {
    showAndLeave({"keep", "gone", "late"});
    testing::LogCapture logs;
    connect(phone);
    EXPECT_EQ(requestsSent(), 1u) << "the window is open before the request leaves";
    EXPECT_EQ(sentTo(phone).back().body, (Json{{"request", true}}));

    // Packets 1 s apart: the window closes 2 s after the last one, not at 3.5 s.
    queue->advance(1s);
    receive(phone, notification("keep"));
    queue->advance(1s);
    receive(phone, notification("late"));
    queue->advance(1999ms);
    EXPECT_TRUE(center->isDelivered(localId(phone, "gone")));
    queue->advance(1ms);
    EXPECT_FALSE(center->isDelivered(localId(phone, "gone")));
    EXPECT_FALSE(service->state().isShown(localId(phone, "gone"), phone.id()));
    EXPECT_FALSE(service->state().contentHash(localId(phone, "gone")));
    EXPECT_TRUE(center->isDelivered(localId(phone, "keep")));
    EXPECT_TRUE(center->isDelivered(localId(phone, "late")));
    EXPECT_EQ(center->requests.size(), 3u) << "identical re-sends were not posted again";
    EXPECT_TRUE(logs.contains("services", "removing 1 stale notifications"));
}

TEST_F(NotificationSyncTest, AWindowWithNothingReceivedRemovesNothing) {
    showAndLeave({"a", "b"});
    testing::LogCapture logs;
    connect(phone);
    queue->advance(3499ms);
    EXPECT_FALSE(logs.contains("services", "Finished sync window"));
    queue->advance(1ms);
    EXPECT_TRUE(logs.contains("services", "no notification packets received; skipping stale removal"));
    EXPECT_TRUE(center->isDelivered(localId(phone, "a")));
    EXPECT_TRUE(center->isDelivered(localId(phone, "b")));
}

TEST_F(NotificationSyncTest, WindowEndsAreLoggedForEachCase) {
    testing::LogCapture logs;
    connect(phone);
    receive(phone, notification("x"));  // recorded by the open window, posted
    settle();
    EXPECT_TRUE(logs.contains("services", "all local notifications still exist on remote"));

    testing::Peer fresh = testing::notificationPhone("Fresh");
    connect(fresh);
    settle();
    EXPECT_TRUE(logs.contains("services", "Finished sync window for Fresh: no local notifications to reconcile"));
}

TEST_F(NotificationSyncTest, IdentifiersBeforeTheWindowCountOnlyWhileASetupRuns) {
    showAndLeave({"early", "stale"});
    // The setup waits for the delivered list: hold the queue before the center answers.
    testing::LogCapture logs;
    testing::storePeer(*host, phone.id(), phone.certificate(), true);
    auto link = testing::FakeLink::open(host, phone.identity(), Connection::TransportKind::lan, phone.certificate());
    links[phone.id()] = link;
    queue->runPending();
    manager->connectionProviderDidCreateConnection(*lanProvider, link);  // setup starts; its steps are queued
    auto device = manager->device(phone.id());
    ASSERT_NE(device, nullptr);
    device->connectionDidReadPacket(link, DataPacket("kdeconnect.notification", notification("early")));
    queue->runPending();
    EXPECT_TRUE(logs.contains("services", "with 1 pre-sync notification IDs"));
    settle();
    EXPECT_TRUE(center->isDelivered(localId(phone, "early")));
    EXPECT_FALSE(center->isDelivered(localId(phone, "stale")));

    // Idle: nothing records it, and a later window does not count it.
    receive(phone, notification("idle"));
    device->connectionDidReadPacket(link, DataPacket("kdeconnect.notification", notification("stale2")));
    logs.clear();
    service->setup(device);
    queue->runPending();
    EXPECT_TRUE(logs.contains("services", "Started sync window for device Pixel"));
    EXPECT_FALSE(logs.contains("services", "pre-sync"));
}

TEST_F(NotificationSyncTest, OfTwoQuickSetupsOnlyTheLaterOpensAWindowAndAsks) {
    connect(phone);
    settle();
    link(phone).sent.clear();
    auto device = manager->device(phone.id());
    service->setup(device);
    service->setup(device);
    queue->runPending();
    EXPECT_EQ(requestsSent(), 1u);
    EXPECT_EQ(service->state().setupGenerationByDevice.count(phone.id()), 0u);
    EXPECT_EQ(service->state().pendingSyncReceivedIds.count(phone.id()), 1u);
}

TEST_F(NotificationSyncTest, ADeviceThatTakesNoNotificationsGetsNoSetup) {
    testing::Peer other = testing::notificationPhone("Other");
    other.incoming = {"kdeconnect.notification.request", "kdeconnect.ping"};
    connect(other);
    queue->runPending();
    EXPECT_TRUE(sentTo(other).empty());
    EXPECT_TRUE(service->state().pendingSyncReceivedIds.empty());
}

TEST_F(NotificationSyncTest, CleanupLeavesEverythingForTheNextConnection) {
    connect(phone);
    settle();
    receive(phone, notification("a"));
    disconnect(phone);
    queue->advance(20s);  // past the device manager's grace period: cleaned up twice
    EXPECT_TRUE(center->isDelivered(localId(phone, "a")));
    EXPECT_TRUE(service->state().isShown(localId(phone, "a"), phone.id()));
}

TEST_F(NotificationSyncTest, AfterARestartStillDeliveredNotificationsAreKnownAgain) {
    connect(phone);
    settle();
    receive(phone, notification("a"));
    receive(phone, notification("b"));
    // The program restarts; the center kept what it delivered.
    links.clear();
    build();
    testing::LogCapture logs;
    connect(phone);
    EXPECT_TRUE(logs.contains("services", "Repopulated 2 delivered notification IDs for device Pixel; inserted 2"));
    const auto before = center->requests.size();
    receive(phone, notification("a"));
    EXPECT_EQ(center->requests.size(), before) << "an identical re-send is skipped";
    settle();
    EXPECT_FALSE(center->isDelivered(localId(phone, "b"))) << "not re-sent in the window: withdrawn";
}

TEST_F(NotificationSyncTest, ReconciliationForgetsWhatTheUserClosedMeanwhile) {
    connect(phone);
    settle();
    receive(phone, notification("a"));
    receive(phone, notification("b"));
    center->dismiss(localId(phone, "a"));
    testing::LogCapture logs;
    bool done = false;
    service->reconcileNotificationState([&] { done = true; });
    queue->runPending();
    EXPECT_TRUE(done);
    EXPECT_TRUE(logs.contains("services", "Reconciled notification state: removed 1 stale entries"));
    EXPECT_FALSE(service->state().isShown(localId(phone, "a"), phone.id()));
    const auto before = center->requests.size();
    receive(phone, notification("a"));
    EXPECT_EQ(center->requests.size(), before + 1) << "re-sent after the user closed it: posted again";
}

TEST_F(NotificationSyncTest, RefreshForgetsEverythingAndAsksTheValidDevicesThatTakeRequests) {
    connect(phone);
    testing::Peer quiet = testing::notificationPhone("Quiet");
    quiet.incoming = {"kdeconnect.notification"};
    connect(quiet);
    settle();
    receive(phone, notification("a"));
    link(phone).sent.clear();
    link(quiet).sent.clear();
    // An open window loses its closing wait; it finishes 2 s after the next packet.
    service->setup(manager->device(phone.id()));
    queue->runPending();
    link(phone).sent.clear();

    service->refreshNotifications();
    queue->runPending();
    EXPECT_EQ(center->removeAllDeliveredCalls, 1);
    EXPECT_EQ(center->removeAllPendingCalls, 1);
    EXPECT_FALSE(center->isDelivered(localId(phone, "a")));
    EXPECT_EQ(service->state().shownCount(phone.id()), 0u);
    EXPECT_EQ(requestsSent(), 1u);
    EXPECT_TRUE(sentTo(quiet).empty());

    testing::LogCapture logs;
    queue->advance(10s);
    EXPECT_FALSE(logs.contains("services", "Finished sync window"));
    receive(phone, notification("b"));
    queue->advance(2s);
    EXPECT_TRUE(logs.contains("services", "Finished sync window for Pixel"));
}

TEST_F(NotificationSyncTest, AWindowFloodedPastItsBoundRemovesNothing) {
    NotificationsService::Limits limits;
    limits.maxShownPerDevice = 10;
    build(limits);
    showAndLeave({"old"});
    testing::LogCapture logs;
    connect(phone);
    for (int i = 0; i < 30; ++i) receive(phone, notification("flood" + std::to_string(i)));
    settle();
    EXPECT_TRUE(logs.contains("services", "more notification packets than tracked; skipping stale removal"));
    EXPECT_LE(service->state().shownCount(phone.id()), 10u);
}

}  // namespace
}  // namespace orbilane
