// Battery both ways on a fake power source and a simulated notification center: the desktop's
// reports and their low-battery event, the phones' warnings, the readers and the lifecycle.

#include "Services/Battery/BatteryService.h"

#include "FakePowerSource.h"
#include "LogCapture.h"
#include "Services/PeerDevicesFixture.h"
#include "SimulatedUserNotificationCenter.h"

#include <limits>
#include <optional>

namespace orbilane {
namespace {

using Event = BatteryPacket::ThresholdEvent;
using testing::FakePowerSource;

const std::set<std::string> bothTypes{"kdeconnect.battery", "kdeconnect.battery.request"};

struct BatteryServiceTest : testing::PeerDevicesFixture {
    std::shared_ptr<testing::SimulatedUserNotificationCenter> center =
        std::make_shared<testing::SimulatedUserNotificationCenter>();
    std::shared_ptr<FakePowerSource> power = std::make_shared<FakePowerSource>();
    std::shared_ptr<BatteryService> service = BatteryService::create(center, power);

    BatteryServiceTest() { services->add(service); }

    std::shared_ptr<Device> phone(const std::string& name = "Pixel", std::set<std::string> incoming = bothTypes) {
        return connect(peer(name, std::move(incoming), bothTypes));
    }
    void report(const std::shared_ptr<Device>& device, Json body) {
        receive(device, DataPacket("kdeconnect.battery", std::move(body)));
    }
    std::string identifier(const std::shared_ptr<Device>& device) {
        return std::string(BatteryService::notificationPrefix) + device->id();
    }
};

TEST(BatteryThresholdTest, TheDesktopsLowBatteryEvent) {
    struct Case {
        std::optional<std::int64_t> last;
        std::int64_t charge;
        bool charging;
        Event expected;
    };
    const Case cases[] = {
        {16, 15, false, Event::batteryLow},   // falling to the threshold
        {15, 15, false, Event::none},         // steady above 10
        {10, 11, false, Event::none},         // rising
        {10, 10, false, Event::batteryLow},   // steady at 10
        {std::nullopt, 14, false, Event::batteryLow},  // the first reading
        {std::nullopt, 16, false, Event::none},
        {16, 5, true, Event::none},           // charging never is
        {std::nullopt, 0, true, Event::none},
    };
    for (const auto& c : cases) {
        std::optional<PowerReading> last;
        if (c.last) last = PowerReading{*c.last, false};
        EXPECT_EQ(BatteryService::thresholdEvent({c.charge, c.charging}, last), c.expected)
            << (c.last ? *c.last : -1) << " -> " << c.charge << (c.charging ? " charging" : "");
    }
}

TEST_F(BatteryServiceTest, SetUpAsksPerCapabilityAndMonitorsWhileAReceiverIsLeft) {
    auto pixel = phone();
    auto sent = takeSent(pixel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, "kdeconnect.battery.request");
    EXPECT_EQ(sent[0].body, (Json{{"request", true}}));
    EXPECT_TRUE(power->isMonitored());
    service->setup(pixel);
    EXPECT_TRUE(takeSent(pixel).empty());
    EXPECT_EQ(power->starts, 1);

    // Asks at every set-up, never gets the desktop's changes, and is answered all the same.
    auto asker = phone("Asker", {"kdeconnect.battery.request"});
    EXPECT_EQ(takeSent(asker).size(), 1u);
    service->setup(asker);
    EXPECT_EQ(takeSent(asker).size(), 1u);
    power->change(PowerReading{50, true});
    EXPECT_TRUE(takeSent(asker).empty());
    EXPECT_EQ(takeSent(pixel).size(), 1u);
    receive(asker, DataPacket("kdeconnect.battery.request", {{"request", true}}));
    EXPECT_EQ(takeSent(asker).size(), 1u);

    // The last receiver's clean-up stops monitoring and forgets the last reading: the next
    // start applies the falling rule again.
    service->cleanup(asker);
    EXPECT_TRUE(power->isMonitored());
    power->change(PowerReading{14, false});
    EXPECT_EQ(takeSent(pixel)[0].body["thresholdEvent"], 1);
    power->change(PowerReading{14, false});
    EXPECT_EQ(takeSent(pixel)[0].body["thresholdEvent"], 0);
    service->cleanup(pixel);
    EXPECT_FALSE(service->isMonitoring());
    EXPECT_EQ(power->stops, 1);
    service->setup(pixel);
    takeSent(pixel);
    power->change(PowerReading{14, false});
    EXPECT_EQ(takeSent(pixel)[0].body["thresholdEvent"], 1);

    // Without a way to watch changes, requests are still answered.
    service->cleanup(pixel);
    power->canMonitor = false;
    service->setup(pixel);
    EXPECT_FALSE(service->isMonitoring());
    takeSent(pixel);
    receive(pixel, DataPacket("kdeconnect.battery.request", {{"request", true}}));
    EXPECT_EQ(takeSent(pixel).size(), 1u);
}

TEST_F(BatteryServiceTest, TheDesktopReportsEveryChangeAndAnswersRequestsWithoutMovingTheLastReading) {
    power->reading = PowerReading{80, false};
    auto a = phone("A"), b = phone("B");
    takeSent(a);
    takeSent(b);
    power->change(PowerReading{16, false});
    power->change(PowerReading{16, false});
    auto sentA = takeSent(a);
    ASSERT_EQ(sentA.size(), 2u);
    EXPECT_EQ(sentA[0].body, (Json{{"currentCharge", 16}, {"isCharging", false}, {"thresholdEvent", 0}}));
    EXPECT_EQ(takeSent(b).size(), 2u);

    // A request between changes is judged against the last change's reading...
    power->reading = PowerReading{15, false};
    receive(b, DataPacket("kdeconnect.battery.request", {{"request", 1}}));
    auto answer = takeSent(b);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].body["thresholdEvent"], 1);
    EXPECT_TRUE(takeSent(a).empty());
    // ...and does not become it.
    power->change(PowerReading{15, false});
    EXPECT_EQ(takeSent(a)[0].body["thresholdEvent"], 1);
    EXPECT_EQ(takeSent(b).size(), 1u);

    // Not a request, or no battery, or a failed read: no answer; only the failure is logged.
    testing::LogCapture log(LogLevel::error);
    receive(b, DataPacket("kdeconnect.battery.request", {{"request", false}}));
    receive(b, DataPacket("kdeconnect.battery.request", Json::object()));
    power->reading.reset();
    receive(b, DataPacket("kdeconnect.battery.request", {{"request", true}}));
    power->change(std::nullopt);
    EXPECT_TRUE(takeSent(b).empty());
    EXPECT_TRUE(log.records().empty());
    power->failure = "no power supply class";
    receive(b, DataPacket("kdeconnect.battery.request", {{"request", true}}));
    EXPECT_TRUE(takeSent(b).empty());
    EXPECT_TRUE(log.contains("services", "Failed to read battery status information: no power supply class"));
}

TEST_F(BatteryServiceTest, APhonesLowBatteryWarnsForEachNewChargeAndARepeatForgetsTheLastOne) {
    auto pixel = phone("Pixel 7");
    const auto id = identifier(pixel);
    struct Step {
        Json body;
        std::optional<std::string> shownBody;  // a new notification with this body
        bool delivered;                        // a warning stands afterwards
    };
    auto low = [](std::int64_t charge, bool charging = false, int event = 0) {
        return Json{{"currentCharge", charge}, {"isCharging", charging}, {"thresholdEvent", event}};
    };
    const Step steps[] = {
        {low(9), "9% of battery remaining", true},
        // The same charge again shows nothing and forgets it, so the next repeat warns again.
        {low(9), std::nullopt, true},
        {low(9), "9% of battery remaining", true},
        {low(8), "8% of battery remaining", true},
        // Charging withdraws it and forgets the charge.
        {low(8, true), std::nullopt, false},
        {low(8), "8% of battery remaining", true},
        // Above 10 the charge is forgotten; a shown warning stays.
        {low(40), std::nullopt, true},
        // The phone's own event counts at any charge, charging or not.
        {low(20, false, 1), "20% of battery remaining", true},
        {low(20, false, 1), std::nullopt, true},
        {low(12, true, 1), "12% of battery remaining", true},
        // 0 % is the charge a device without a warning counts as warned of: nothing, with or
        // without the event, until a warning of another charge stands.
        {low(40), std::nullopt, true},
        {low(0, false, 1), std::nullopt, true},
        {low(0), std::nullopt, true},
        {low(3), "3% of battery remaining", true},
        {low(0), "0% of battery remaining", true},
    };
    for (const auto& step : steps) {
        const auto before = center->requests.size();
        report(pixel, step.body);
        if (step.shownBody) {
            ASSERT_EQ(center->requests.size(), before + 1) << step.body;
            const auto& shown = center->requests.back();
            EXPECT_EQ(shown.identifier, id);
            EXPECT_EQ(shown.title, "Pixel 7");
            EXPECT_EQ(shown.subtitle, "Low Battery");
            EXPECT_EQ(shown.body, *step.shownBody);
            EXPECT_TRUE(shown.defaultSound);
            EXPECT_EQ(shown.interruptionLevel, InterruptionLevel::active);
        } else {
            EXPECT_EQ(center->requests.size(), before) << step.body;
        }
        EXPECT_EQ(center->isDelivered(id), step.delivered) << step.body;
    }
    EXPECT_EQ(service->statuses().at(pixel->id()), (BatteryService::Status{0, false}));

    // A device's first report at 0 % shows nothing, even with its event.
    auto other = phone("Other");
    report(other, low(0, false, 1));
    EXPECT_FALSE(center->isDelivered(identifier(other)));
}

TEST_F(BatteryServiceTest, BadReportsAreLoggedAndLeaveTheStatusesAsTheyWere) {
    auto pixel = phone();
    testing::LogCapture log(LogLevel::error);
    // An empty body stores 0 % not charging and warns of nothing.
    report(pixel, Json::object());
    EXPECT_EQ(service->statuses().at(pixel->id()), (BatteryService::Status{0, false}));
    EXPECT_TRUE(center->requests.empty());
    // Fractions are cut, negatives kept, numbers and Booleans taken for one another.
    report(pixel, {{"currentCharge", 57.9}, {"isCharging", 1}});
    EXPECT_EQ(service->statuses().at(pixel->id()), (BatteryService::Status{57, true}));
    report(pixel, {{"currentCharge", -3}, {"isCharging", false}, {"thresholdEvent", 0.5}});
    EXPECT_EQ(service->statuses().at(pixel->id()), (BatteryService::Status{-3, false}));
    EXPECT_EQ(service->batteryStatus(pixel->id())->currentCharge, -3);
    report(pixel, {{"currentCharge", 70}});
    EXPECT_TRUE(log.records().empty());

    struct Case {
        Json body;
        const char* error;
    };
    const Case cases[] = {
        {{{"currentCharge", "50"}}, "invalidCurrentCharge"},
        {{{"currentCharge", 18446744073709551615u}}, "invalidCurrentCharge"},
        {Json::parse(R"({"currentCharge": 1e30})"), "invalidCurrentCharge"},
        {{{"currentCharge", 50}, {"isCharging", "true"}}, "invalidChargingFlag"},
        {{{"currentCharge", 50}, {"thresholdEvent", 2}}, "invalidThresholdEvent"},
        {{{"currentCharge", 50}, {"thresholdEvent", -1}}, "invalidThresholdEvent"},
        {{{"currentCharge", 50}, {"thresholdEvent", nullptr}}, "invalidThresholdEvent"},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_TRUE(service->handleDataPacket(DataPacket("kdeconnect.battery", c.body), pixel, nullptr));
        EXPECT_TRUE(log.contains("services", std::string("Error handling battery packet: ") + c.error)) << c.body;
        EXPECT_EQ(service->statuses().at(pixel->id()), (BatteryService::Status{70, false})) << c.body;
    }
    log.clear();
    EXPECT_TRUE(service->handleDataPacket(DataPacket("kdeconnect.battery.request", {{"request", "yes"}}), pixel, nullptr));
    EXPECT_TRUE(log.contains("services", "invalidRequestFlag"));
    EXPECT_FALSE(service->handleDataPacket(DataPacket("kdeconnect.ping", Json::object()), pixel, nullptr));

    // The badge clamps what the phone claims; clean-up forgets it, set up or not.
    report(pixel, {{"currentCharge", 9000000000}});
    EXPECT_EQ(service->batteryStatus(pixel->id())->currentCharge, std::numeric_limits<int>::max());
    service->cleanup(pixel);
    EXPECT_FALSE(service->batteryStatus(pixel->id()));
    auto stranger = connect(peer("Stranger", {}, bothTypes), false);
    service->handleDataPacket(DataPacket("kdeconnect.battery", {{"currentCharge", 5}}), stranger, nullptr);
    service->cleanup(stranger);
    EXPECT_TRUE(service->statuses().empty());
}

TEST(BatteryPacketTest, ReadersAndBuilders) {
    const DataPacket ping("kdeconnect.ping", Json::object());
    EXPECT_EQ(BatteryPacket::getCurrentCharge(ping).error(), BatteryError::wrongType);
    EXPECT_EQ(BatteryPacket::getRequestFlag(DataPacket("kdeconnect.battery", {{"request", true}})).error(),
              BatteryError::wrongType);
    EXPECT_FALSE(BatteryPacket::getCurrentCharge(DataPacket("kdeconnect.battery", Json::object())).value());
    EXPECT_EQ(*BatteryPacket::getCurrentCharge(DataPacket("kdeconnect.battery", {{"currentCharge", true}})).value(), 1);
    EXPECT_EQ(BatteryPacket::getThresholdEvent(DataPacket("kdeconnect.battery", {{"thresholdEvent", 1}})).value(),
              Event::batteryLow);
    EXPECT_EQ(BatteryPacket::make(5, true, Event::batteryLow).body,
              (Json{{"currentCharge", 5}, {"isCharging", true}, {"thresholdEvent", 1}}));
    EXPECT_EQ(BatteryPacket::makeRequest().type, "kdeconnect.battery.request");
}

}  // namespace
}  // namespace orbilane
