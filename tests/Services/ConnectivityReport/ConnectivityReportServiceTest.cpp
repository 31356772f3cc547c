// The phones' connectivity reports: which subscription counts, what is refused, and the
// lifecycle of the kept statuses.

#include "Services/ConnectivityReport/ConnectivityReportService.h"

#include "LogCapture.h"
#include "Services/PeerDevicesFixture.h"

#include <optional>

namespace orbilane {
namespace {

using Report = ConnectivityReportPacket::Report;

DataPacket reportPacket(Json signalStrengths) {
    return DataPacket("kdeconnect.connectivity_report", {{"signalStrengths", std::move(signalStrengths)}});
}

TEST(ConnectivityReportPacketTest, TheSmallestSubscriptionCountsAndOnlyIt) {
    const Json lte{{"networkType", "LTE"}, {"signalStrength", 3}};
    const Json gsm{{"networkType", "GSM"}, {"signalStrength", 1}};
    struct Case {
        const char* name;
        Json strengths;
        std::optional<Report> expected;
    };
    const Case cases[] = {
        {"smallest key wins", {{"2", lte}, {"1", gsm}}, Report{"GSM", 1}},
        {"negative keys", {{"0", lte}, {"-1", gsm}}, Report{"GSM", 1}},
        {"letters skipped", {{"abc", gsm}, {"5", lte}}, Report{"LTE", 3}},
        {"20 digits skipped", {{"99999999999999999999", gsm}, {"7", lte}}, Report{"LTE", 3}},
        {"leading zero", {{"01", gsm}}, std::nullopt},
        {"plus sign", {{"+1", gsm}}, std::nullopt},
        // "+0" is the smallest and has no plain entry: the others do not stand in.
        {"written differently", {{"+0", gsm}, {"1", lte}}, std::nullopt},
        {"smallest incomplete", {{"1", {{"signalStrength", 1}}}, {"2", lte}}, std::nullopt},
        {"strength as text", {{"1", {{"networkType", "LTE"}, {"signalStrength", "3"}}}}, std::nullopt},
        {"strength 3.5", {{"1", {{"networkType", "LTE"}, {"signalStrength", 3.5}}}}, std::nullopt},
        {"strength 3.0", {{"1", {{"networkType", "LTE"}, {"signalStrength", 3.0}}}}, Report{"LTE", 3}},
        {"strength beyond 63 bits", {{"1", {{"networkType", "LTE"}, {"signalStrength", 9223372036854775808u}}}},
         std::nullopt},
        {"extreme strength kept", {{"1", {{"networkType", "5G"}, {"signalStrength", -9223372036854775807 - 1}}}},
         Report{"5G", std::numeric_limits<std::int64_t>::min()}},
        {"entry not an object", {{"1", "LTE"}}, std::nullopt},
        {"no keys", Json::object(), std::nullopt},
        {"not an object", Json::array({gsm}), std::nullopt},
        {"signs only", {{"-", gsm}, {"+", gsm}, {"", gsm}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectivityReportPacket::read(reportPacket(c.strengths)), c.expected) << c.name;
    }
    EXPECT_FALSE(ConnectivityReportPacket::read(DataPacket("kdeconnect.connectivity_report", Json::object())));
    EXPECT_FALSE(ConnectivityReportPacket::read(DataPacket("kdeconnect.connectivity_report", {{"other", 1}})));

    EXPECT_EQ(ConnectivityReportPacket::parseSubscriptionId("-9223372036854775808"),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(ConnectivityReportPacket::parseSubscriptionId("9223372036854775808"));
    EXPECT_EQ(ConnectivityReportPacket::parseSubscriptionId("+12"), 12);
    EXPECT_FALSE(ConnectivityReportPacket::parseSubscriptionId("1 "));
}

TEST(ConnectivityReportPacketTest, ThousandsOfKeysAreReadInOnePass) {
    Json strengths = Json::object();
    for (int i = 50000; i > 0; --i) strengths[std::to_string(i)] = {{"networkType", "LTE"}, {"signalStrength", i % 5}};
    EXPECT_EQ(ConnectivityReportPacket::read(reportPacket(std::move(strengths))), (Report{"LTE", 1}));
}

struct ConnectivityReportServiceTest : testing::PeerDevicesFixture {
    std::shared_ptr<ConnectivityReportService> service = std::make_shared<ConnectivityReportService>();

    ConnectivityReportServiceTest() { services->add(service); }
};

TEST_F(ConnectivityReportServiceTest, SetUpAsksReportingPhonesOnce) {
    auto silent = connect(peer("Silent", {"kdeconnect.connectivity_report.request"}, {"kdeconnect.ping"}));
    EXPECT_TRUE(takeSent(silent).empty());
    auto deaf = connect(peer("Deaf", {}, {"kdeconnect.connectivity_report"}));
    EXPECT_TRUE(takeSent(deaf).empty());
    auto phone = connect(peer("Phone", {"kdeconnect.connectivity_report.request"}, {"kdeconnect.connectivity_report"}));
    service->setup(phone);
    auto sent = takeSent(phone);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, "kdeconnect.connectivity_report.request");
    EXPECT_EQ(sent[0].body, Json::object());
    // Cleaned up, it is asked again at its next set-up.
    service->cleanup(phone);
    service->setup(phone);
    EXPECT_EQ(takeSent(phone).size(), 1u);
}

TEST_F(ConnectivityReportServiceTest, UsableReportsReplaceTheStatusAndOthersLeaveItQuietly) {
    auto phone = connect(peer("Phone", {}, {"kdeconnect.connectivity_report"}));
    receive(phone, reportPacket({{"1", {{"networkType", "LTE"}, {"signalStrength", 4}}}}));
    EXPECT_EQ(service->statuses().at(phone->id()), (Report{"LTE", 4}));
    EXPECT_EQ(service->connectivityStatus(phone->id())->networkType, "LTE");
    EXPECT_EQ(service->connectivityStatus(phone->id())->signalStrength, 4);

    testing::LogCapture log(LogLevel::notice);
    for (const auto& packet : {reportPacket({{"1", {{"networkType", "LTE"}}}}), reportPacket({{"x", 1}}),
                               DataPacket("kdeconnect.connectivity_report", Json::object())}) {
        EXPECT_TRUE(service->handleDataPacket(packet, phone, nullptr));
    }
    EXPECT_EQ(service->statuses().at(phone->id()), (Report{"LTE", 4}));
    EXPECT_TRUE(log.records().empty());
    EXPECT_FALSE(service->handleDataPacket(DataPacket("kdeconnect.ping", Json::object()), phone, nullptr));

    // The badge clamps a strength beyond its range; clean-up drops the status.
    receive(phone, reportPacket({{"1", {{"networkType", "5G"}, {"signalStrength", 1LL << 40}}}}));
    EXPECT_EQ(service->connectivityStatus(phone->id())->signalStrength, std::numeric_limits<int>::max());
    service->cleanup(phone);
    EXPECT_FALSE(service->connectivityStatus(phone->id()));
}

}  // namespace
}  // namespace orbilane
