#include "Core/Packets/DataPacket.h"
#include "Core/Link/PairPacket.h"
#include "Core/Link/Pairing.h"
#include "Core/Link/PairingStatus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using PairPacket::PairingError;

TEST(PairingStatusTest, RawValuesRoundTripAndOthersGiveNone) {
    const std::vector<std::pair<std::int64_t, std::optional<PairingStatus>>> cases = {
        {-1, std::nullopt},
        {0, PairingStatus::Unpaired},
        {1, PairingStatus::Requested},
        {2, PairingStatus::RequestedByPeer},
        {3, PairingStatus::Paired},
        {4, std::nullopt},
        {std::numeric_limits<std::int64_t>::min(), std::nullopt},
    };
    for (const auto& [raw, expected] : cases) {
        EXPECT_EQ(pairingStatusFromInt(raw), expected) << raw;
        if (expected) {
            EXPECT_EQ(static_cast<std::int64_t>(*expected), raw);
        }
    }
    EXPECT_STREQ(toString(PairingStatus::Unpaired), "Unpaired");
    EXPECT_STREQ(toString(PairingStatus::Requested), "Requested");
    EXPECT_STREQ(toString(PairingStatus::RequestedByPeer), "RequestedByPeer");
    EXPECT_STREQ(toString(PairingStatus::Paired), "Paired");
}

TEST(PairPacketTest, BuildersMakeTheWireBodies) {
    const DataPacket request = PairPacket::pairPacket(1700000000);
    const DataPacket accept = PairPacket::pairPacket(std::nullopt);
    const DataPacket refuse = PairPacket::unpairPacket();

    EXPECT_EQ(request.type, "kdeconnect.pair");
    EXPECT_EQ(request.body, (Json{{"pair", true}, {"timestamp", 1700000000}}));
    EXPECT_TRUE(request.body["timestamp"].is_number_integer()) << "whole seconds go out as an integer";
    EXPECT_EQ(accept.type, "kdeconnect.pair");
    EXPECT_EQ(accept.body, (Json{{"pair", true}}));
    EXPECT_EQ(refuse.type, "kdeconnect.pair");
    EXPECT_EQ(refuse.body, (Json{{"pair", false}}));
    EXPECT_FALSE(refuse.hasPayload());

    // Each is a new packet with its own id.
    EXPECT_LT(request.id, accept.id);
    EXPECT_LT(accept.id, refuse.id);

    // What a peer reads back from the line.
    auto line = request.serialize();
    ASSERT_TRUE(line);
    auto received = DataPacket::fromData(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(received);
    EXPECT_EQ(PairPacket::getPairFlag(*received).value(), true);
    EXPECT_EQ(PairPacket::getPairingTimestamp(*received).value(), 1700000000);
}

DataPacket pairWithBody(Json body) { return DataPacket(std::string(PairPacket::type), std::move(body)); }

TEST(PairPacketTest, PairFlagTakesBooleansAndTheTruthOfAnyNumber) {
    struct Case {
        Json value;
        std::optional<bool> expected;  // none: invalidPairFlag
    };
    const std::vector<Case> cases = {
        {true, true},
        {false, false},
        {1, true},
        {0, false},
        {-1, true},
        {2, true},
        {std::numeric_limits<std::uint64_t>::max(), true},
        {0.0, false},
        {-0.0, false},
        {0.5, true},
        {std::numeric_limits<double>::infinity(), true},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {"yes", std::nullopt},
        {"true", std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({true}), std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto flag = PairPacket::getPairFlag(pairWithBody({{"pair", c.value}}));
        if (c.expected) {
            ASSERT_TRUE(flag) << c.value.dump();
            EXPECT_EQ(flag.value(), *c.expected) << c.value.dump();
        } else {
            ASSERT_FALSE(flag) << c.value.dump();
            EXPECT_EQ(flag.error(), PairingError::invalidPairFlag) << c.value.dump();
        }
    }

    auto missing = PairPacket::getPairFlag(pairWithBody(Json::object()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), PairingError::invalidPairFlag);
}

TEST(PairPacketTest, TimestampIsAnInt64WithTheFractionDroppedAndNothingElse) {
    struct Case {
        Json value;
        std::optional<std::int64_t> expected;  // none: invalidTimestamp
    };
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases = {
        {1700000000, 1700000000},
        {0, 0},
        {-5, -5},
        {1700000000.9, 1700000000},
        {-1.5, -1},
        {int64Max, int64Max},
        {static_cast<std::uint64_t>(int64Max), int64Max},
        {static_cast<std::uint64_t>(int64Max) + 1, std::nullopt},
        {1e300, std::nullopt},
        {-1e300, std::nullopt},
        {9223372036854775808.0, std::nullopt},  // 2^63, just outside
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {true, std::nullopt},
        {"1700000000", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto timestamp = PairPacket::getPairingTimestamp(pairWithBody({{"pair", true}, {"timestamp", c.value}}));
        if (c.expected) {
            ASSERT_TRUE(timestamp) << c.value.dump();
            EXPECT_EQ(timestamp.value(), *c.expected) << c.value.dump();
        } else {
            ASSERT_FALSE(timestamp) << c.value.dump();
            EXPECT_EQ(timestamp.error(), PairingError::invalidTimestamp) << c.value.dump();
        }
    }

    auto missing = PairPacket::getPairingTimestamp(pairWithBody({{"pair", true}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), PairingError::invalidTimestamp);
}

TEST(PairPacketTest, ReadersRefuseAnotherPacketTypeWhateverTheBody) {
    const DataPacket ping("kdeconnect.ping", {{"pair", true}, {"timestamp", 1}});
    EXPECT_FALSE(PairPacket::validatePairingType(ping));
    EXPECT_TRUE(PairPacket::validatePairingType(PairPacket::unpairPacket()));

    auto flag = PairPacket::getPairFlag(ping);
    ASSERT_FALSE(flag);
    EXPECT_EQ(flag.error(), PairingError::wrongType);
    auto timestamp = PairPacket::getPairingTimestamp(ping);
    ASSERT_FALSE(timestamp);
    EXPECT_EQ(timestamp.error(), PairingError::wrongType);
}

TEST(PairingFailureTest, OnlyTheHandlerTimeOutCountsAsTimedOut) {
    EXPECT_TRUE(isTimedOut(PairingFailure(PairingHandlerError::timedOut)));
    EXPECT_FALSE(isTimedOut(PairingFailure(PairingHandlerError::declinedByPeer)));
    EXPECT_FALSE(isTimedOut(PairingFailure(PairingError::invalidPairFlag)));
    EXPECT_FALSE(isTimedOut(PairingFailure(PairingError::invalidTimestamp)));

    EXPECT_EQ(describe(PairingHandlerError::timedOut), "DefaultPairingHandler.Error.timedOut");
    EXPECT_EQ(describe(PairingError::invalidPairFlag), "PairingError.invalidPairFlag");
}

}  // namespace
}  // namespace orbilane
