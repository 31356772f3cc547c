#include "Platform/DnsSd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbilane {
namespace {

using Item = DnsSdTxtRecord::Item;

TEST(DnsSdTxtRecordTest, SetValueRefusesIllegalKeysAndItemsLongerThanOneString) {
    struct Case {
        std::string key;
        std::size_t valueSize;
        std::int32_t expected;
    };
    const std::vector<Case> cases = {
        {"port", 0, DnsSdErrorCode::noError},
        {"name", 250, DnsSdErrorCode::noError},  // 4 + 1 + 250 = 255
        {"name", 251, DnsSdErrorCode::invalid},
        {std::string(255, 'k'), 0, DnsSdErrorCode::invalid},  // with its '=' that is 256
        {"", 1, DnsSdErrorCode::invalid},
        {"a=b", 1, DnsSdErrorCode::invalid},
        {"tab\t", 1, DnsSdErrorCode::invalid},
        {"del\x7f", 1, DnsSdErrorCode::invalid},
        {"with space", 1, DnsSdErrorCode::noError},
    };
    for (const auto& c : cases) {
        DnsSdTxtRecord record;
        EXPECT_EQ(record.setValue(c.key, std::string(c.valueSize, 'v')), c.expected) << c.key << " " << c.valueSize;
        EXPECT_EQ(record.items().size(), c.expected == 0 ? 1u : 0u);
    }
    DnsSdTxtRecord keyOnly;
    EXPECT_EQ(keyOnly.setValue(std::string(255, 'k'), std::nullopt), DnsSdErrorCode::noError);
}

TEST(DnsSdTxtRecordTest, ItemsKeepTheirOrderAndASecondValueReplacesInPlace) {
    DnsSdTxtRecord record;
    ASSERT_EQ(record.setValue("id", "a"), 0);
    ASSERT_EQ(record.setValue("name", "b"), 0);
    ASSERT_EQ(record.setValue("flag", std::nullopt), 0);
    ASSERT_EQ(record.setValue("ID", "c"), 0);
    EXPECT_EQ(record.items(), (std::vector<Item>{{"id", "c"}, {"name", "b"}, {"flag", std::nullopt}}));
    EXPECT_EQ(record.strings(), (std::vector<std::string>{"id=c", "name=b", "flag"}));
    EXPECT_EQ(record.value("Name"), "b");
    EXPECT_EQ(record.value("flag"), std::nullopt);
    EXPECT_EQ(record.value("missing"), std::nullopt);
}

TEST(DnsSdTxtRecordTest, ReceivedStringsSplitAtTheFirstEqualsAndTheFirstKeyWins) {
    const auto record = DnsSdTxtRecord::fromStrings({"port=1739", "=orphan", "", "name=a=b", "PORT=1", "bare"});
    EXPECT_EQ(record.items(), (std::vector<Item>{{"port", "1739"}, {"name", "a=b"}, {"bare", std::nullopt}}));
    EXPECT_EQ(record.value("port"), "1739");
}

TEST(DnsSdEndpointTest, DescriptionsNameTheServiceOrTheAddress) {
    EXPECT_EQ(describe(DnsSdServiceEndpoint{"id1", "_kdeconnect._udp", "local", 3, "veth0", DnsSdIpFamily::ipv4}),
              "id1._kdeconnect._udp.local%veth0");
    EXPECT_EQ(describe(DnsSdServiceEndpoint{"id1", "_kdeconnect._udp", "local", 3, "", DnsSdIpFamily::ipv4}),
              "id1._kdeconnect._udp.local%3");
    EXPECT_EQ(describe(DnsSdHostPortEndpoint{DnsSdHostPortEndpoint::HostKind::ipv4, "10.0.0.2", 1716}),
              "10.0.0.2:1716");
    EXPECT_EQ(describe(DnsSdHostPortEndpoint{DnsSdHostPortEndpoint::HostKind::ipv6, "fe80::1%lo", 1716}),
              "[fe80::1%lo]:1716");
    EXPECT_EQ((DnsSdFailure{DnsSdErrorCode::serviceNotRunning, "Daemon not running"}.description()),
              "Daemon not running (-65563)");
}

}  // namespace
}  // namespace orbilane
