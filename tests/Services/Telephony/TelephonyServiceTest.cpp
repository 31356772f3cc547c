// Calls and text messages from a paired phone on a simulated notification center, with the
// presenter routing the user's answers and virtual time for the SMS batches.

#include "Services/Telephony/TelephonyService.h"

#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "FakeSmsComposer.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "Services/Telephony/TelephonyPacket.h"
#include "Services/UserNotificationManager.h"
#include "SimulatedUserNotificationCenter.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::FakeSmsComposer;
using testing::LogCapture;

testing::Peer telephonyPhone() {
    testing::Peer phone;
    phone.name = "Pixel";
    phone.incoming = {"kdeconnect.telephony.request", "kdeconnect.sms.request"};
    phone.outgoing = {"kdeconnect.telephony"};
    return phone;
}

struct TelephonyServiceTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::shared_ptr<testing::SimulatedUserNotificationCenter> center =
        std::make_shared<testing::SimulatedUserNotificationCenter>();
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<UserNotificationManager> presenter =
        UserNotificationManager::create(center, {host, services, manager, center}, queue);
    std::shared_ptr<FakeSmsComposer> composer = std::make_shared<FakeSmsComposer>();
    std::vector<int> audioEvents;
    std::shared_ptr<TelephonyService> service;
    std::shared_ptr<ConnectionProvider> provider = ConnectionProvider::create(host);
    testing::Peer phone = telephonyPhone();
    std::shared_ptr<testing::FakeLink> link;
    std::shared_ptr<Device> device;

    TelephonyServiceTest() {
        TelephonyService::Environment environment;
        environment.center = center;
        environment.deviceManager = manager;
        environment.makeComposer = [this] { return composer; };
        environment.imageResource = [](const std::string& name) {
            return std::optional<std::filesystem::path>("/images/" + name);
        };
        environment.mainQueue = queue;
        service = TelephonyService::create(std::move(environment));
        service->audioManager().sink = [this](int event) { audioEvents.push_back(event); };
        services->add(service);
        services->setConfiguration(host);
        queue->runPending();
        device = connect(phone);
    }

    std::shared_ptr<Device> connect(const testing::Peer& peer, bool paired = true) {
        testing::storePeer(*host, peer.id(), peer.certificate(), paired);
        link = testing::FakeLink::open(host, peer.identity(), Connection::TransportKind::lan, peer.certificate());
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*provider, link);
        queue->runPending();
        return manager->device(peer.id());
    }

    void receive(Json body, std::optional<std::int64_t> id = std::nullopt) {
        DataPacket packet(TelephonyPacket::type, std::move(body));
        if (id) packet.id = *id;
        device->connectionDidReadPacket(link, packet);
        queue->runPending();
    }
    std::vector<DataPacket> sentOfType(const std::string& type) const {
        std::vector<DataPacket> packets;
        for (const auto& entry : link->sent) {
            if (entry.packet.type == type) packets.push_back(entry.packet);
        }
        return packets;
    }
    std::string callId() const { return *TelephonyService::callIdentifier(phone.id()); }
    std::string smsId(const std::optional<std::string>& number) const {
        return *TelephonyService::smsIdentifier(phone.id(), number);
    }
    void flushBatches() { queue->advance(TelephonyService::smsBatchDelay); }
};

TEST_F(TelephonyServiceTest, PacketsAreDispatchedByCancelFlagAndEvent) {
    struct Case {
        const char* name;
        Json body;
        bool withdrawn;
        const char* errorLine;  // nullptr: none
    };
    const Case cases[] = {
        {"cancel true", {{"isCancel", true}, {"event", "ringing"}}, true, nullptr},
        {"cancel as number", {{"isCancel", 1}, {"event", "ringing"}}, true, nullptr},
        {"cancel as string", {{"isCancel", "true"}, {"event", "ringing"}}, true, nullptr},
        {"cancel string false, talking", {{"isCancel", "false"}, {"event", "talking"}}, true, nullptr},
        {"talking not cancelled", {{"isCancel", false}, {"event", "talking"}}, true, nullptr},
        {"cancel yes", {{"isCancel", "yes"}, {"event", "ringing"}}, false, "invalidCancelFlag"},
        {"cancel array", {{"isCancel", Json::array({1})}, {"event", "ringing"}}, false, "invalidCancelFlag"},
        {"cancel without event", {{"isCancel", true}}, false, nullptr},
        {"no event", Json::object(), false, nullptr},
        {"event not a string", {{"event", 7}}, false, "invalidEvent"},
        {"unknown event", {{"event", "Ringing"}}, false, "Unknown telephony event type: Ringing"},
    };
    for (const auto& c : cases) {
        UserNotificationRequest shown;
        shown.identifier = callId();
        center->deliver(shown);
        LogCapture logs;
        receive(c.body);
        EXPECT_EQ(!center->isDelivered(callId()), c.withdrawn) << c.name;
        const auto records = logs.records();
        const bool errorLogged = std::any_of(records.begin(), records.end(),
                                             [](const LogRecord& r) { return r.level == LogLevel::error; });
        EXPECT_EQ(errorLogged, c.errorLine != nullptr) << c.name;
        if (c.errorLine) {
            EXPECT_TRUE(logs.contains("services", c.errorLine)) << c.name;
        }
    }
    // Packets of other types go on down the handler chain.
    EXPECT_FALSE(service->handleDataPacket(DataPacket("kdeconnect.ping", Json::object()), device, link));
    EXPECT_TRUE(service->handleDataPacket(DataPacket(TelephonyPacket::type, Json::object()), device, link));
}

TEST_F(TelephonyServiceTest, SubtitlesNameTheCallerOrSender) {
    struct Case {
        const char* event;
        Json names;
        std::string subtitle;
    };
    const Case cases[] = {
        {"ringing", {{"contactName", " Ann \n"}, {"phoneNumber", "+1 555"}}, "Incoming call from Ann"},
        {"ringing", {{"phoneNumber", "+1 555"}}, "Incoming call from +1 555"},
        {"ringing", Json::object(), "Incoming call from Unknown Number"},
        {"ringing", {{"contactName", "  "}, {"phoneNumber", "+1 555"}}, "Incoming call"},
        {"ringing", {{"phoneNumber", ""}}, "Incoming call"},
        {"missedCall", {{"contactName", " Ann "}}, "Missed a call from Ann"},
        {"missedCall", {{"contactName", " "}, {"phoneNumber", "+1 555"}}, "Missed a call from "},
        {"missedCall", {{"phoneNumber", " +1 555"}}, "Missed a call from  +1 555"},
        {"missedCall", Json::object(), "Missed a call from Unknown Number"},
        {"sms", {{"contactName", "Bob "}, {"phoneNumber", "+1 555"}}, "SMS from Bob"},
        {"sms", {{"phoneNumber", "+1 555"}}, "SMS from +1 555"},
        {"sms", {{"contactName", " "}, {"phoneNumber", "+1 555"}}, "New SMS message"},
        {"sms", Json::object(), "SMS from Unknown Number"},
    };
    for (const auto& c : cases) {
        center->removeAllDeliveredNotifications();
        Json body = c.names;
        body["event"] = c.event;
        body["messageBody"] = "hi";
        const std::optional<std::string> number =
            c.names.contains("phoneNumber") ? std::optional<std::string>(c.names["phoneNumber"]) : std::nullopt;
        receive(body);
        flushBatches();
        const std::string identifier = std::string(c.event) == "sms" ? smsId(number) : callId();
        auto shown = center->delivered(identifier);
        ASSERT_TRUE(shown) << c.event << " " << c.names;
        EXPECT_EQ(shown->request.subtitle, c.subtitle) << c.names;
        EXPECT_EQ(shown->request.title, "Pixel");
    }
}

TEST_F(TelephonyServiceTest, RingingThenMissedThenTalkingWithTheMediaMark) {
    receive({{"event", "ringing"}, {"contactName", "Ann"}, {"phoneNumber", "+1 555"}});
    auto ringing = center->delivered(callId());
    ASSERT_TRUE(ringing);
    EXPECT_EQ(ringing->request.categoryIdentifier, "IncomingCall");
    EXPECT_EQ(ringing->request.interruptionLevel, InterruptionLevel::timeSensitive);
    EXPECT_TRUE(ringing->request.defaultSound);
    EXPECT_EQ(ringing->request.imagePath, std::filesystem::path("/images/Phone"));
    EXPECT_EQ(ringing->request.userInfo[TelephonyService::deviceIdKey], phone.id());
    EXPECT_EQ(ringing->request.userInfo[TelephonyService::eventKey], "ringing");
    EXPECT_EQ(ringing->request.userInfo["org.zentrovia.usernotificationmanager.actionhandlerclass"],
              TelephonyService::handlerName);
    EXPECT_EQ(audioEvents, std::vector<int>{AudioManager::pauseEvent});

    // A second ringing sends no second pause.
    receive({{"event", "ringing"}, {"contactName", "Ann"}});
    EXPECT_EQ(audioEvents.size(), 1u);

    // The missed call replaces the notification, without "Mute", and leaves the mark.
    receive({{"event", "missedCall"}, {"contactName", "Ann"}});
    auto missed = center->delivered(callId());
    ASSERT_TRUE(missed);
    EXPECT_EQ(missed->request.subtitle, "Missed a call from Ann");
    EXPECT_TRUE(missed->request.categoryIdentifier.empty());
    EXPECT_TRUE(missed->request.userInfo.empty());
    EXPECT_EQ(missed->request.interruptionLevel, InterruptionLevel::active);
    EXPECT_TRUE(service->audioManager().isMarked());

    // "talking" withdraws and resumes once; again while unmarked sends nothing.
    receive({{"event", "talking"}});
    EXPECT_FALSE(center->isDelivered(callId()));
    EXPECT_EQ(audioEvents, (std::vector<int>{AudioManager::pauseEvent, AudioManager::resumeEvent}));
    receive({{"event", "talking"}});
    EXPECT_EQ(audioEvents.size(), 2u);

    // A cancelled ringing clears the mark as well; a ringing whose names are not strings
    // shows nothing but has set the mark.
    LogCapture logs;
    receive({{"event", "ringing"}, {"contactName", 5}});
    EXPECT_FALSE(center->isDelivered(callId()));
    EXPECT_TRUE(logs.contains("services", "Error while showing ringing notification: invalidContactName"));
    receive({{"event", "ringing"}, {"isCancel", true}});
    EXPECT_EQ(audioEvents, (std::vector<int>{20, 19, 20, 19}));
}

TEST_F(TelephonyServiceTest, SmsPartsAreJoinedInIdOrderFiveSecondsAfterTheLast) {
    receive({{"event", "sms"}, {"phoneNumber", "+1 555"}, {"contactName", "Ann"}, {"messageBody", "lo, "}}, 11);
    queue->advance(1s);
    receive({{"event", "sms"}, {"phoneNumber", "+1 555"}, {"contactName", "Ann B"}, {"messageBody", "world"}}, 12);
    queue->advance(1s);
    receive({{"event", "sms"}, {"phoneNumber", "+1 555"}, {"contactName", "Ann"}, {"messageBody", "Hel"}}, 10);
    queue->advance(4999ms);
    EXPECT_FALSE(center->isDelivered(smsId("+1 555")));
    queue->advance(1ms);
    auto shown = center->delivered(smsId("+1 555"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->request.body, "Hello, world");
    EXPECT_EQ(shown->request.subtitle, "SMS from Ann B");  // the part with the highest id
    EXPECT_EQ(shown->request.categoryIdentifier, "SMSReceived");
    EXPECT_EQ(shown->request.imagePath, std::filesystem::path("/images/Messages"));
    EXPECT_EQ(shown->request.userInfo[TelephonyService::phoneNumberKey], "+1 555");
    EXPECT_EQ(service->pendingBatchCount(), 0u);

    // A part whose body is not a string drops its whole batch; other numbers are untouched.
    LogCapture logs;
    receive({{"event", "sms"}, {"phoneNumber", "+2"}, {"messageBody", "fine"}});
    receive({{"event", "sms"}, {"phoneNumber", "+2"}, {"messageBody", Json::array()}});
    receive({{"event", "sms"}, {"phoneNumber", "+3"}, {"messageBody", "other"}});
    flushBatches();
    EXPECT_FALSE(center->isDelivered(smsId("+2")));
    EXPECT_TRUE(logs.contains("services", "Failed to handle SMS packets: invalidMessageBody"));
    EXPECT_EQ(center->delivered(smsId("+3"))->request.body, "other");

    // Without a number: one shared batch and notification, no reply field. A number that is
    // not a string shares the batch, but as the last part it shows nothing.
    receive({{"event", "sms"}, {"messageBody", "a"}});
    receive({{"event", "sms"}, {"contactName", "Ann"}, {"messageBody", "b"}});
    flushBatches();
    const std::string unknown = smsId(std::nullopt);
    EXPECT_EQ(unknown.substr(unknown.size() - 23), ".sms.unknownPhoneNumber");
    auto anonymous = center->delivered(unknown);
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->request.body, "ab");
    EXPECT_EQ(anonymous->request.subtitle, "SMS from Ann");
    EXPECT_TRUE(anonymous->request.categoryIdentifier.empty());
    EXPECT_EQ(anonymous->request.userInfo[TelephonyService::phoneNumberKey], "Unknown Number");
    center->removeAllDeliveredNotifications();
    receive({{"event", "sms"}, {"messageBody", "c"}});
    receive({{"event", "sms"}, {"phoneNumber", 42}, {"messageBody", "d"}});
    flushBatches();
    EXPECT_FALSE(center->isDelivered(unknown));
    EXPECT_TRUE(logs.contains("services", "Error while showing sms notification: invalidPhoneNumber"));
}

TEST_F(TelephonyServiceTest, ABatchSoonAfterTheShownOneContinuesItsTextALaterOneStartsANewLine) {
    // `gap` runs from the first notification to the second batch's first part; that batch is
    // shown 5 s later, so its age at merging is gap + 5 s.
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;
        bool dismissed;
        std::string body;
    };
    const Case cases[] = {
        {"at once", 0ms, false, "firstsecond"},
        {"9.999 s", 4999ms, false, "firstsecond"},
        {"exactly 10 s", 5000ms, false, "firstsecond"},
        {"10.001 s", 5001ms, false, "first\nsecond"},
        {"old", 30s, false, "first\nsecond"},
        {"dismissed", 1s, true, "second"},
    };
    for (const auto& c : cases) {
        center->removeAllDeliveredNotifications();
        receive({{"event", "sms"}, {"phoneNumber", "+1 555"}, {"messageBody", "first"}});
        flushBatches();
        if (c.dismissed) center->dismiss(smsId("+1 555"));
        queue->advance(c.gap);
        receive({{"event", "sms"}, {"phoneNumber", "+1 555"}, {"messageBody", "second"}});
        flushBatches();
        auto shown = center->delivered(smsId("+1 555"));
        ASSERT_TRUE(shown) << c.name;
        EXPECT_EQ(shown->request.body, c.body) << c.name;
    }

    // The age counts from the latest merge: 16 s after "second" but 7 s after " and more",
    // " still more" continues the text.
    queue->advance(4s);
    receive({{"event", "sms"}, {"phoneNumber", "+1 555"}, {"messageBody", " and more"}});
    flushBatches();
    queue->advance(2s);
    receive({{"event", "sms"}, {"phoneNumber", "+1 555"}, {"messageBody", " still more"}});
    flushBatches();
    EXPECT_EQ(center->delivered(smsId("+1 555"))->request.body, "second and more still more");
}

TEST_F(TelephonyServiceTest, AnSmsFloodStaysBounded) {
    LogCapture logs(LogLevel::notice);
    const TelephonyService::Limits limits;
    for (std::size_t i = 0; i < limits.maxPartsPerBatch + 10; ++i) {
        receive({{"event", "sms"}, {"phoneNumber", "+1"}, {"messageBody", "x"}});
    }
    for (std::size_t i = 0; i < limits.maxBatchesPerDevice + 10; ++i) {
        receive({{"event", "sms"}, {"phoneNumber", "+9" + std::to_string(i)}, {"messageBody", "y"}});
    }
    EXPECT_EQ(service->pendingBatchCount(), limits.maxBatchesPerDevice);
    EXPECT_TRUE(logs.contains("services", "SMS part dropped"));
    flushBatches();
    EXPECT_EQ(center->delivered(smsId("+1"))->request.body, std::string(limits.maxPartsPerBatch, 'x'));

    // A megabyte body is cut, on a character boundary.
    std::string huge;
    while (huge.size() < 1024 * 1024) huge += "é";
    receive({{"event", "sms"}, {"phoneNumber", "+1"}, {"messageBody", huge}});
    flushBatches();
    const std::string body = center->delivered(smsId("+1"))->request.body;
    EXPECT_LE(body.size(), limits.maxMergedTextBytes);
    EXPECT_TRUE(dumpJson(Json(body)).has_value());  // still UTF-8
}

TEST_F(TelephonyServiceTest, IdentifiersEncodeEveryPart) {
    EXPECT_EQ(TelephonyService::callIdentifier("a-b_c"), "org.zentrovia.services.telephony.a%2Db%5Fc.call");
    EXPECT_EQ(TelephonyService::smsIdentifier("dev.1", std::string("+1 555")),
              "org.zentrovia.services.telephony.dev%2E1.sms.%2B1%20555");
    EXPECT_EQ(TelephonyService::smsIdentifier("d", std::string("\xff")),
              "org.zentrovia.services.telephony.d.sms.unknownPhoneNumber");
    EXPECT_FALSE(TelephonyService::callIdentifier("\xc3"));
}

TEST_F(TelephonyServiceTest, MuteAndRepliesGoToThePhone) {
    receive({{"event", "ringing"}, {"contactName", "Ann"}});
    ASSERT_TRUE(center->respond(callId(), "mutecall"));
    queue->runPending();
    auto mutes = sentOfType("kdeconnect.telephony.request");
    ASSERT_EQ(mutes.size(), 1u);
    EXPECT_EQ(mutes[0].body, (Json{{"action", "mute"}}));
    EXPECT_FALSE(center->isDelivered(callId()));

    receive({{"event", "sms"}, {"phoneNumber", "+1 555"}, {"messageBody", "hi"}});
    flushBatches();
    ASSERT_TRUE(center->respond(smsId("+1 555"), "reply", " on my way "));
    queue->runPending();
    // An empty or blank reply sends nothing.
    receive({{"event", "sms"}, {"phoneNumber", "+1 555"}, {"messageBody", "hi"}});
    flushBatches();
    ASSERT_TRUE(center->respond(smsId("+1 555"), "reply", " \n"));
    queue->runPending();
    auto replies = sentOfType("kdeconnect.sms.request");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body,
              (Json{{"sendSms", true}, {"phoneNumber", "+1 555"}, {"messageBody", " on my way "}}));
}

TEST_F(TelephonyServiceTest, AnswersForAnUnpairedDeviceLeaveANotSentNotice) {
    receive({{"event", "ringing"}, {"contactName", "Ann"}});
    receive({{"event", "sms"}, {"phoneNumber", "+1 555"}, {"messageBody", "hi"}});
    flushBatches();
    device->unpair();
    queue->runPending();
    link->sent.clear();

    ASSERT_TRUE(center->respond(callId(), "mutecall"));
    ASSERT_TRUE(center->respond(smsId("+1 555"), "reply", "call me"));
    queue->runPending();
    EXPECT_TRUE(sentOfType("kdeconnect.telephony.request").empty());
    EXPECT_TRUE(sentOfType("kdeconnect.sms.request").empty());
    auto replyNotice = center->delivered("org.zentrovia.unsent." + smsId("+1 555"));
    ASSERT_TRUE(replyNotice);
    EXPECT_EQ(replyNotice->request.title, "Reply not sent");
    EXPECT_NE(replyNotice->request.body.find("call me"), std::string::npos);
    EXPECT_EQ(center->delivered("org.zentrovia.unsent." + callId())->request.title, "Mute not sent");
    // The notifications stay to be answered again.
    EXPECT_TRUE(center->isDelivered(callId()));
    EXPECT_TRUE(center->isDelivered(smsId("+1 555")));
}

TEST_F(TelephonyServiceTest, AReplyTheLinkRefusesLeavesANotice) {
    receive({{"event", "sms"}, {"phoneNumber", "+1 555"}, {"messageBody", "hi"}});
    flushBatches();
    ASSERT_TRUE(center->respond(smsId("+1 555"), "reply", "later"));
    queue->runPending();
    ASSERT_EQ(link->sent.back().packet.type, "kdeconnect.sms.request");
    link->sent.back().completion(false, false);
    queue->runPending();
    EXPECT_TRUE(center->isDelivered("org.zentrovia.unsent." + smsId("+1 555")));
    EXPECT_TRUE(center->isDelivered(smsId("+1 555")));
}

TEST_F(TelephonyServiceTest, SendSmsIsOfferedForAPairedPhoneThatTakesSms) {
    ASSERT_EQ(service->actions(device).size(), 1u);
    const auto action = service->actions(device)[0];
    EXPECT_EQ(action.id, 0);
    EXPECT_EQ(action.group, "default");
    EXPECT_EQ(action.title, "Send SMS");
    EXPECT_EQ(action.description, "Send text messages from the desktop");

    testing::Peer tablet;
    tablet.incoming = {"kdeconnect.telephony.request"};
    EXPECT_TRUE(service->actions(connect(tablet)).empty());
    testing::Peer stranger = telephonyPhone();
    auto unpaired = connect(stranger, false);
    ASSERT_TRUE(unpaired);
    EXPECT_TRUE(service->actions(unpaired).empty());
    service->performAction(0, unpaired);
    EXPECT_EQ(composer->showCount, 0);
}

TEST_F(TelephonyServiceTest, SendSmsSendsOnePacketPerRecipientAndClosesWhenAllWentOut) {
    service->performAction(0, device);
    EXPECT_EQ(composer->showCount, 1);
    EXPECT_EQ(composer->clearCount, 1);
    composer->numbers = {"+1 555 0100", "(555) 0101", "+1 555 0100"};
    composer->body = "dinner at 8";
    composer->send();
    queue->runPending();
    auto requests = sentOfType("kdeconnect.sms.request");
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].body["phoneNumber"], composer->numbers[i]);
        EXPECT_EQ(requests[i].body["messageBody"], "dinner at 8");
        EXPECT_EQ(requests[i].body["sendSms"], true);
    }
    // Open until every packet went out; one refused: the window stays with an alert.
    link->completeNext(true);
    link->completeNext(false);
    EXPECT_TRUE(composer->visible);
    link->completeNext(true);
    queue->runPending();
    EXPECT_TRUE(composer->visible);
    EXPECT_TRUE(composer->hasSendHandler());
    ASSERT_EQ(composer->alerts.size(), 1u);
    EXPECT_EQ(composer->alerts[0].second, "The message was not sent to (555) 0101.");
    EXPECT_EQ(composer->body, "dinner at 8");

    // Sent again: all go out, the window closes and its handler goes.
    composer->send();
    while (!link->sent.empty()) link->completeNext(true);
    queue->runPending();
    EXPECT_FALSE(composer->visible);
    EXPECT_FALSE(composer->hasSendHandler());
}

TEST_F(TelephonyServiceTest, SendSmsAfterUnpairingKeepsTheWindowWithAnAlert) {
    service->performAction(0, device);
    composer->numbers = {"+1 555 0100", "+1 555 0101"};
    composer->body = "hello";
    device->unpair();
    queue->runPending();
    link->sent.clear();
    composer->send();
    queue->runPending();
    EXPECT_TRUE(sentOfType("kdeconnect.sms.request").empty());
    EXPECT_TRUE(composer->visible);
    EXPECT_TRUE(composer->hasSendHandler());
    ASSERT_EQ(composer->alerts.size(), 1u);
    EXPECT_NE(composer->alerts[0].second.find("+1 555 0100, +1 555 0101"), std::string::npos);

    // A device that reconnected is a new object: the send finds it by id.
    auto again = connect(phone);
    ASSERT_TRUE(again);
    device = again;
    composer->send();
    queue->runPending();
    EXPECT_EQ(sentOfType("kdeconnect.sms.request").size(), 2u);
}

}  // namespace
}  // namespace orbilane
