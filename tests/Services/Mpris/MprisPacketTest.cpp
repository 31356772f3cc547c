// The readers of the media-player packets: absence, the JSON types each key takes, and the
// requests we send.

#include "Services/Mpris/MprisPacket.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

DataPacket mpris(Json body) { return DataPacket("kdeconnect.mpris", std::move(body)); }

TEST(MprisPacketTest, FlagsTakeBooleansAndOneOrZeroOnly) {
    struct Case {
        Json value;
        std::optional<bool> read;  // none: invalidIsPlaying
    };
    for (const auto& c : {Case{true, true}, Case{false, false}, Case{1, true}, Case{0, false}, Case{1.0, true},
                          Case{2, std::nullopt}, Case{-1, std::nullopt}, Case{0.5, std::nullopt},
                          Case{"true", std::nullopt}, Case{nullptr, std::nullopt}}) {
        auto read = MprisPacket::getIsPlaying(mpris({{"isPlaying", c.value}}));
        if (c.read) {
            ASSERT_TRUE(read) << c.value;
            EXPECT_EQ(**read, *c.read) << c.value;
        } else {
            ASSERT_FALSE(read) << c.value;
            EXPECT_EQ(read.error(), MprisError::invalidIsPlaying);
        }
    }
    EXPECT_EQ(MprisPacket::getTransferringAlbumArt(mpris({{"transferringAlbumArt", "yes"}})).error(),
              MprisError::invalidTransferringAlbumArt);
}

TEST(MprisPacketTest, NumbersMustBeWholeAndFitInt64) {
    struct Case {
        Json value;
        std::optional<std::int64_t> read;
    };
    for (const auto& c : {Case{61999, 61999}, Case{-1500, -1500}, Case{5.0, 5}, Case{5.5, std::nullopt},
                          Case{9223372036854775807LL, INT64_MAX}, Case{18446744073709551615ULL, std::nullopt},
                          Case{1e300, std::nullopt}, Case{true, std::nullopt}, Case{"5", std::nullopt}}) {
        auto read = MprisPacket::getPosition(mpris({{"pos", c.value}}));
        if (c.read) {
            ASSERT_TRUE(read) << c.value;
            EXPECT_EQ(**read, *c.read);
        } else {
            ASSERT_FALSE(read) << c.value;
            EXPECT_EQ(read.error(), MprisError::invalidPosition);
        }
    }
}

TEST(MprisPacketTest, ListsTextsAbsenceAndType) {
    EXPECT_EQ(*MprisPacket::getPlayerList(mpris({{"playerList", Json::array()}})).value(), std::vector<std::string>{});
    EXPECT_EQ(*MprisPacket::getPlayerList(mpris({{"playerList", {"a", "b"}}})).value(),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(MprisPacket::getPlayerList(mpris({{"playerList", "a"}})).error(), MprisError::invalidPlayerList);
    EXPECT_EQ(MprisPacket::getPlayerList(mpris({{"playerList", {"a", 1}}})).error(), MprisError::invalidPlayerList);
    EXPECT_FALSE(MprisPacket::getTitle(mpris(Json::object())).value());
    EXPECT_FALSE(MprisPacket::getTitle(mpris(Json::array())).value());
    EXPECT_EQ(MprisPacket::getTitle(mpris({{"title", nullptr}})).error(), MprisError::invalidTitle);
    EXPECT_EQ(*MprisPacket::getAlbumArtUrl(mpris({{"albumArtUrl", ""}})).value(), "");
    EXPECT_EQ(MprisPacket::getPlayer(DataPacket("kdeconnect.ping", {{"player", "x"}})).error(), MprisError::wrongType);
    EXPECT_TRUE(MprisPacket::getPlayer(DataPacket("kdeconnect.mpris.request", {{"player", "x"}})));
    EXPECT_EQ(toString(MprisError::invalidTransferringAlbumArt), "invalidTransferringAlbumArt (15)");
}

TEST(MprisPacketTest, Requests) {
    EXPECT_EQ(MprisPacket::requestPlayerList().body, (Json{{"requestPlayerList", true}}));
    EXPECT_EQ(MprisPacket::requestNowPlaying("A").body,
              (Json{{"player", "A"}, {"requestNowPlaying", true}, {"requestVolume", true}}));
    EXPECT_EQ(MprisPacket::requestAlbumArt("A", "u").body, (Json{{"player", "A"}, {"albumArtUrl", "u"}}));
    EXPECT_EQ(MprisPacket::action("A", "Next").body, (Json{{"player", "A"}, {"action", "Next"}}));
    EXPECT_EQ(MprisPacket::setPosition("A", 12000).body, (Json{{"player", "A"}, {"SetPosition", 12000}}));
    EXPECT_EQ(MprisPacket::setPosition("A", 12000).type, "kdeconnect.mpris.request");
}

}  // namespace
}  // namespace orbilane
