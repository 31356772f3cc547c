// Clipboard sync on a fake clipboard in virtual time: the poll, or the clipboard's change
// signal where it has one, the echo rule, the switches, one-time codes and the service's
// lifecycle. The rules that do not depend on how changes are noticed run both ways.

#include "Services/Clipboard/ClipboardService.h"

#include "FakeClipboard.h"
#include "Services/PeerDevicesFixture.h"
#include "RecordingActivityLog.h"
#include "Services/Clipboard/ClipboardPacket.h"

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::FakeClipboard;

struct ClipboardServiceTest : testing::PeerDevicesFixture {
    std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
    std::shared_ptr<UserDefaults> settings = std::make_shared<UserDefaults>();
    testing::RecordingActivityLog activity;
    std::shared_ptr<ClipboardService> service;

    ClipboardServiceTest() {
        clipboard->copyFromElsewhere("there before");
        service = ClipboardService::create(clipboard, queue, settings);
        services->add(service);
    }

    std::shared_ptr<Device> phone(const std::string& name) {
        return connect(peer(name, {"kdeconnect.clipboard"}, {"kdeconnect.clipboard"}));
    }
    void tick() { queue->advance(ClipboardService::pollInterval); }
    // The texts each device got since the last call.
    std::vector<std::string> texts(const std::shared_ptr<Device>& device) {
        std::vector<std::string> out;
        for (const auto& packet : takeSent(device)) {
            EXPECT_EQ(packet.type, "kdeconnect.clipboard");
            out.push_back(packet.body.value("content", "<none>"));
        }
        return out;
    }
    void fromPhone(const std::shared_ptr<Device>& device, const std::string& text) {
        receive(device, ClipboardPacket::make(text));
    }
};

using Texts = std::vector<std::string>;

// Polled (false) or signalled (true).
struct ClipboardSyncTest : ClipboardServiceTest, ::testing::WithParamInterface<bool> {
    ClipboardSyncTest() { clipboard->notifies = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(NoticedBy, ClipboardSyncTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Signal") : std::string("Poll");
                         });

TEST_F(ClipboardServiceTest, ACopyReachesEveryDeviceOnceAndOnlyWhenTheCountMoves) {
    auto a = phone("A"), b = phone("B");
    // What was there when the service started is not news.
    tick();
    EXPECT_EQ(texts(a), Texts{});

    clipboard->copyFromElsewhere("hello");
    queue->advance(499ms);
    EXPECT_EQ(texts(a), Texts{});
    queue->advance(1ms);
    auto sentA = links.at(a->id())->sent, sentB = links.at(b->id())->sent;
    ASSERT_EQ(sentA.size(), 1u);
    ASSERT_EQ(sentB.size(), 1u);
    EXPECT_NE(sentA[0].packet.id, sentB[0].packet.id);
    EXPECT_EQ(texts(a), Texts{"hello"});
    EXPECT_EQ(texts(b), Texts{"hello"});

    // Quiet ticks read nothing but the count.
    const int reads = clipboard->reads;
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(clipboard->reads, reads);
    EXPECT_EQ(texts(a), Texts{});

    // No text (an image): nothing sent, read again at each tick until text comes.
    clipboard->copyNonTextFromElsewhere();
    tick();
    tick();
    EXPECT_EQ(clipboard->reads, reads + 2);
    EXPECT_EQ(texts(a), Texts{});
    clipboard->copyFromElsewhere("after the image");
    tick();
    EXPECT_EQ(texts(a), Texts{"after the image"});
}

TEST_P(ClipboardSyncTest, TextFromOneDeviceGoesToTheOthersAndNeverBackToItsSender) {
    auto a = phone("A"), b = phone("B"), c = phone("C");
    fromPhone(a, "from A");
    EXPECT_EQ(clipboard->text(), "from A");
    EXPECT_EQ(activity.records(), (std::vector<std::pair<std::string, ActivityLog::Kind>>{
                                      {"Clipboard synced from A", ActivityLog::Kind::info}}));
    tick();
    EXPECT_EQ(texts(a), Texts{});
    EXPECT_EQ(texts(b), Texts{"from A"});
    EXPECT_EQ(texts(c), Texts{"from A"});

    // Two in a row. Polled, both before a tick: the last one's text stays and its sender gets
    // no echo. Signalled: each goes on as it comes, never back to its sender.
    const bool signalled = GetParam();
    fromPhone(a, "A again");
    fromPhone(b, "from B");
    tick();
    EXPECT_EQ(texts(a), Texts{"from B"});
    EXPECT_EQ(texts(b), signalled ? Texts{"A again"} : Texts{});
    EXPECT_EQ(texts(c), signalled ? (Texts{"A again", "from B"}) : Texts{"from B"});

    // A copy here after the received text is news for everyone (polled, before the tick, the
    // received text was never seen).
    fromPhone(a, "A third");
    clipboard->copyFromElsewhere("local");
    tick();
    EXPECT_EQ(texts(a), Texts{"local"});
    EXPECT_EQ(texts(b), signalled ? (Texts{"A third", "local"}) : Texts{"local"});
    EXPECT_EQ(texts(c), signalled ? (Texts{"A third", "local"}) : Texts{"local"});

    // A local copy not yet seen is overwritten by a received one and never sent.
    clipboard->copyFromElsewhere("lost");
    fromPhone(c, "from C");
    tick();
    EXPECT_EQ(texts(a), Texts{"from C"});
    EXPECT_EQ(texts(c), Texts{});
}

TEST_P(ClipboardSyncTest, ContentsMarkedDoNotSyncAreNeverSent) {
    auto a = phone("A");
    // A one-time code we copied for the user, then a password manager's secret.
    clipboard->setText("123456", Clipboard::Sync::doNotSync);
    tick();
    clipboard->copyFromElsewhere("hunter2", Clipboard::Sync::doNotSync);
    tick();
    tick();
    EXPECT_EQ(texts(a), Texts{});
    clipboard->copyFromElsewhere("ordinary");
    tick();
    EXPECT_EQ(texts(a), Texts{"ordinary"});
}

TEST_P(ClipboardSyncTest, TheSwitchesAreReadAtEachUseAndAbsentMeansOn) {
    auto a = phone("A"), b = phone("B");
    EXPECT_TRUE(service->autoSend());
    EXPECT_TRUE(service->autoReceive());

    settings->set(ClipboardService::autoSendKey, false);
    clipboard->copyFromElsewhere("copied while off");
    tick();
    settings->set(ClipboardService::autoSendKey, true);
    tick();
    // Seen while off: not sent later.
    EXPECT_EQ(texts(a), Texts{});

    settings->set(ClipboardService::autoReceiveKey, false);
    EXPECT_TRUE(service->handleDataPacket(ClipboardPacket::make("ignored"), a, nullptr));
    EXPECT_EQ(clipboard->text(), "copied while off");
    EXPECT_TRUE(activity.records().empty());
    settings->set(ClipboardService::autoReceiveKey, 1);
    fromPhone(a, "taken");
    EXPECT_EQ(clipboard->text(), "taken");
}

TEST_P(ClipboardSyncTest, BadPacketsAreConsumedWithoutEffectAndOtherTypesAreNotTaken) {
    auto a = phone("A");
    for (const Json& body : {Json::object(), Json{{"content", 42}}, Json{{"content", nullptr}},
                             Json{{"content", Json::array({"x"})}}}) {
        EXPECT_TRUE(service->handleDataPacket(DataPacket("kdeconnect.clipboard", body), a, nullptr)) << body;
    }
    EXPECT_EQ(clipboard->text(), "there before");
    EXPECT_TRUE(clipboard->writes.empty());
    queue->runPending();
    EXPECT_TRUE(activity.records().empty());
    EXPECT_FALSE(service->handleDataPacket(DataPacket("kdeconnect.ping", {{"content", "x"}}), a, nullptr));
}

TEST_F(ClipboardServiceTest, PollingRunsWhileAnyDeviceIsSetUp) {
    EXPECT_FALSE(service->isPolling());
    EXPECT_EQ(queue->timerCount(), 0u);
    // Copied while nobody listens: sent at the first tick after a device comes.
    clipboard->copyFromElsewhere("early");
    auto a = phone("A");
    EXPECT_TRUE(service->isPolling());
    service->setup(a);
    EXPECT_EQ(queue->timerCount(), 1u);
    tick();
    EXPECT_EQ(texts(a), Texts{"early"});

    auto b = phone("B");
    // Never set up: unpaired.
    auto stranger = connect(peer("S", {"kdeconnect.clipboard"}, {"kdeconnect.clipboard"}), false);
    service->cleanup(stranger);
    EXPECT_TRUE(service->isPolling());
    service->cleanup(a);
    EXPECT_TRUE(service->isPolling());
    service->cleanup(b);
    EXPECT_FALSE(service->isPolling());
    queue->advance(5s);
    EXPECT_EQ(queue->timerCount(), 0u);

    // Received text is applied while idle.
    fromPhone(a, "idle");
    EXPECT_EQ(clipboard->text(), "idle");
}

TEST_F(ClipboardServiceTest, WhereTheClipboardSignalsChangesNoTimerRunsAndEachChangeIsSentAtOnce) {
    clipboard->notifies = true;
    clipboard->copyFromElsewhere("early");
    auto a = phone("A");
    EXPECT_TRUE(service->isWatching());
    EXPECT_FALSE(service->isPolling());
    // Copied while nobody listened: sent when the first device comes.
    queue->runPending();
    EXPECT_EQ(texts(a), Texts{"early"});

    // Quiet: no timer, nothing runs, nothing is read.
    EXPECT_EQ(queue->timerCount(), 0u);
    const int reads = clipboard->reads;
    queue->advance(1h);
    EXPECT_EQ(clipboard->reads, reads);

    // Changes before the check runs make one check, which sends the last text.
    clipboard->copyFromElsewhere("one");
    clipboard->copyFromElsewhere("two");
    queue->runPending();
    EXPECT_EQ(texts(a), Texts{"two"});
    EXPECT_EQ(clipboard->reads, reads + 1);
    clipboard->copyNonTextFromElsewhere();
    queue->runPending();
    EXPECT_EQ(texts(a), Texts{});
    clipboard->copyFromElsewhere("after the image");
    queue->runPending();
    EXPECT_EQ(texts(a), Texts{"after the image"});

    // Our own write of received text signals nothing, yet reaches the others at once.
    auto b = phone("B");
    queue->runPending();
    fromPhone(a, "from A");
    queue->runPending();
    EXPECT_EQ(texts(a), Texts{});
    EXPECT_EQ(texts(b), Texts{"from A"});

    // With no device left the handler is given back and changes cost nothing.
    service->cleanup(a);
    EXPECT_TRUE(clipboard->hasChangeHandler());
    service->cleanup(b);
    EXPECT_FALSE(service->isWatching());
    EXPECT_FALSE(clipboard->hasChangeHandler());
    clipboard->copyFromElsewhere("nobody listens");
    queue->runPending();
    EXPECT_EQ(texts(a), Texts{});
    EXPECT_EQ(queue->timerCount(), 0u);
}

TEST_F(ClipboardServiceTest, AFloodOfTextsWritesTheClipboardAtMostOnceASecondAndEndsOnTheLatest) {
    clipboard->notifies = true;
    auto a = phone("A");
    queue->runPending();
    texts(a);
    const int reads = clipboard->reads;
    const std::size_t writes = clipboard->writes.size();
    for (int i = 0; i < 10000; ++i) fromPhone(a, "text " + std::to_string(i));
    queue->runPending();
    EXPECT_LE(clipboard->writes.size() - writes, 8u);
    EXPECT_LE(activity.records().size(), 8u);
    // Nobody else to pass it on to: our own write is not read back.
    EXPECT_EQ(clipboard->reads, reads);
    queue->advance(1s);
    ASSERT_FALSE(clipboard->writes.empty());
    EXPECT_EQ(clipboard->writes.back().text, "text 9999");
    EXPECT_EQ(texts(a), Texts{});

    // The texts that come later still go on in order, to the others.
    auto b = phone("B");
    queue->runPending();
    texts(b);
    fromPhone(a, "for B");
    fromPhone(a, "for B again");
    queue->advance(1s);
    EXPECT_EQ(texts(b), Texts{"for B again"});
    EXPECT_EQ(clipboard->writes.back().text, "for B again");
    EXPECT_EQ(queue->timerCount(), 0u);
}

TEST(ClipboardPacketTest, ContentReader) {
    EXPECT_EQ(ClipboardPacket::getContent(ClipboardPacket::make("x")).value(), "x");
    EXPECT_EQ(ClipboardPacket::getContent(DataPacket("kdeconnect.clipboard", Json::object())).error(),
              ClipboardError::invalidContent);
    EXPECT_EQ(ClipboardPacket::getContent(DataPacket("kdeconnect.clipboard", {{"content", 1}})).error(),
              ClipboardError::invalidContent);
    EXPECT_EQ(ClipboardPacket::getContent(DataPacket("kdeconnect.clipboards", {{"content", "x"}})).error(),
              ClipboardError::wrongType);
}

}  // namespace
}  // namespace orbilane
